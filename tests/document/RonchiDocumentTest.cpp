/*
 * Takes a document through opening, editing, saving, analysing and exporting, working on a scratch
 * copy of the bundled example. Edits go in as the text fields of the window through ApplySettings,
 * which marks the document modified and drops the result only when a value really changes. Errors
 * in the set file do not stop it from opening; they are kept as notes and block the analysis
 * instead. A run follows a fixed order: PrepareRun, Launch, waiting for the worker, then
 * FinishRun.
 */
#include "document/RonchiDocument.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/imageio/ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the line ends as they are, so two files can be compared byte for byte. A file
// that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text is written out before the
// caller opens the file.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The bundled example copied into Folder (so that saving leaves the original alone).
std::string CopyExample(const TScratchFolder& folder) {
  for (const auto& file : fs::directory_iterator(std::string(RONCHI_EXAMPLES_DIR) + "/example"))
    fs::copy_file(file.path(), fs::path(folder.Path()) / file.path().filename(), fs::copy_options::overwrite_existing);
  return folder.File("example.ronchiset");
}

// Replaces the first occurrence only. If From is missing, the test fails and the text comes back
// unchanged, so a case cannot quietly run on the unedited example.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(RonchiDocument, OpeningTakesTheValuesAsWrittenAndSavingUnchangedKeepsTheFile) {
  TScratchFolder folder("vexo-document");
  const std::string path = CopyExample(folder);
  TRonchiDocument doc;
  std::string error;
  ASSERT_TRUE(doc.Open(path, error)) << error;
  EXPECT_TRUE(doc.Notes().empty());
  EXPECT_FALSE(doc.Modified());
  EXPECT_EQ(doc.SetFileName, path);
  EXPECT_EQ(doc.Set.Settings.FocalLengthMm, 1200);
  EXPECT_EQ(doc.Set.Settings.TestGeometry, kTestAtFocus);
  // The window's fields showing the set and read back change nothing.
  const TRonchiSettingsFields fields = SettingsToWindow(doc.Set.Settings);
  ASSERT_TRUE(doc.ApplySettings(fields, error)) << error;
  EXPECT_FALSE(doc.Modified());
  // The reference is the first saved copy, not the bundled file: saving that copy again after
  // another round through the window's fields must give the same bytes.
  ASSERT_TRUE(doc.Save(folder.File("first.ronchiset"), error)) << error;
  TRonchiDocument again;
  ASSERT_TRUE(again.Open(folder.File("first.ronchiset"), error)) << error;
  ASSERT_TRUE(again.ApplySettings(SettingsToWindow(again.Set.Settings), error)) << error;
  ASSERT_TRUE(again.Save(folder.File("second.ronchiset"), error)) << error;
  EXPECT_EQ(ReadAll(folder.File("first.ronchiset")), ReadAll(folder.File("second.ronchiset")));
  EXPECT_NE(ReadAll(folder.File("first.ronchiset")).find("FocalLengthMm=1200"), std::string::npos)
      << ReadAll(folder.File("first.ronchiset"));
  // A centre test shows and stores half its radius as the focal length.
  TRonchiSettingsFields centre = fields;
  centre.AtCentre = true;
  // The other fields still come from the focus test of 1200 mm, yet the radius decides: 2262 / 2 =
  // 1131.
  centre.RocMm = "2262";
  ASSERT_TRUE(again.ApplySettings(centre, error)) << error;
  EXPECT_TRUE(again.Modified());
  EXPECT_EQ(again.Set.Settings.FocalLengthMm, 1131);
  EXPECT_EQ(again.Set.Settings.RocMm, 2262);
}

TEST(RonchiDocument, ErrorsOfTheSetFileRefuseTheAnalysisWithFileAndLine) {
  TScratchFolder folder("vexo-document");
  const std::string path = CopyExample(folder);
  const std::string example = ReadAll(path);
  struct TCase {
    const char* Name;
    std::string Text;
    const char* Expected;  // a note line that must be there
  };
  // The number after the file name is the line of the altered entry. With two bad entries only the
  // note for the aperture is looked for, and the truncated text is expected to name just the file.
  const TCase cases[] = {
      {"distance with a unit", Replaced(example, "DistanceMm=5\n", "DistanceMm=5mm\n"), "example.ronchiset:32: error: "},
      {"density not a number", Replaced(example, "LinesPerMm=5\n", "LinesPerMm=abc\n"), "example.ronchiset:15: error: "},
      {"thousands separator", Replaced(example, "FocalLengthMm=1200\n", "FocalLengthMm=1,200\n"),
       "example.ronchiset:11: error: "},
      {"aperture and side", Replaced(Replaced(example, "ApertureMm=200\n", "ApertureMm=abc\n"), "Side=before\n",
                                      "Side=sideways\n"),
       "example.ronchiset:10: error: "},
      {"truncated", example.substr(0, example.find("[Image3]")), "example.ronchiset"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case overwrites the same set file, so the images next to it stay in place and only the
    // text differs.
    WriteAll(path, c.Text);
    TRonchiDocument doc;
    std::string error;
    ASSERT_TRUE(doc.Open(path, error)) << error;
    // This has to stop the test on failure, since NoteLines().front() below needs at least one
    // note.
    ASSERT_TRUE(doc.HasErrors());
    EXPECT_FALSE(doc.CanAnalyse());
    bool found = false;
    for (const std::string& line : doc.NoteLines()) found |= line.rfind(c.Expected, 0) == 0;
    EXPECT_TRUE(found) << doc.NoteLines().front();
    EXPECT_EQ(doc.AnalyseRefusal().rfind("Settings of the set not usable: example.ronchiset", 0), 0u)
        << doc.AnalyseRefusal();
    // A refused run reports the same text as the status of the errors.
    EXPECT_FALSE(doc.PrepareRun(false, error));
    EXPECT_EQ(error, doc.ErrorsStatus());
  }
}

TEST(RonchiDocument, AResultIsCurrentUntilAnEditAndOnlyACurrentOneIsWritten) {
  TScratchFolder folder("vexo-document");
  const std::string path = CopyExample(folder);
  TRonchiDocument doc;
  std::string error;
  ASSERT_TRUE(doc.Open(path, error)) << error;
  ASSERT_EQ(doc.Set.AnalyseAll(), 0);
  ASSERT_TRUE(doc.ImagesReady());
  ASSERT_TRUE(doc.PrepareRun(false, error)) << error;
  // The fit runs on a worker that the loop below polls every 20 ms without a time limit. FinishRun
  // is called on this thread once the worker has ended, and the result is checked only after that.
  ASSERT_TRUE(doc.Run().Launch());
  while (!doc.Run().WorkerEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  doc.FinishRun(1);
  ASSERT_TRUE(doc.ResultCurrent()) << doc.Run().ErrorText;
  EXPECT_FALSE(doc.Modified()) << "the sides the fit chose are no edit";
  EXPECT_EQ(doc.Run().Instrument.FocalLength, 1200);
  // The name asked for ends in .txt; the returned path is that of the file really written, with
  // the extension .wft.
  EXPECT_EQ(doc.ExportWft(folder.File("map.txt")), folder.File("map.wft"));
  EXPECT_TRUE(fs::exists(folder.File("map.wft")));

  // Settings read back unchanged keep it; a changed wavelength drops it.
  TRonchiSettingsFields fields = SettingsToWindow(doc.Set.Settings);
  ASSERT_TRUE(doc.ApplySettings(fields, error));
  EXPECT_TRUE(doc.ResultCurrent());
  fields.Wavelength = "550";
  ASSERT_TRUE(doc.ApplySettings(fields, error));
  EXPECT_FALSE(doc.ResultCurrent());
  EXPECT_TRUE(doc.Modified());
  // The message is compared as well as the type, which EXPECT_THROW alone would not do.
  try {
    doc.ExportWft(folder.File("stale.wft"));
    ADD_FAILURE() << "a result that is not current was exported";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), TRonchiDocument::kNoCurrentResult);
  }
  EXPECT_THROW(doc.SaveProtocol(folder.File("stale.txt"), {}, false), std::runtime_error);
  // The refusal must come before a file is created, so that no stale or empty file is left behind.
  EXPECT_FALSE(fs::exists(folder.File("stale.wft")));
  EXPECT_FALSE(fs::exists(folder.File("stale.txt")));
  // A field that is not a number is refused and changes nothing.
  fields.Aperture = "abc";
  EXPECT_FALSE(doc.ApplySettings(fields, error));
  // The aperture stays at its last valid value, 200, although the rejected fields hold "abc".
  EXPECT_EQ(doc.Set.Settings.ApertureMm, 200);
}

}  // namespace
