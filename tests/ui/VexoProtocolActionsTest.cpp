#include "ui/VexoProtocolActions.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTabWidget>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/imageio/ScratchFolder.h"
#include "support/report/PdfReader.h"

namespace fs = std::filesystem;

namespace {

// Four coloured pages like the main window's Input, Geometry, Fit and Result tabs.
struct TTabs {
  QTabWidget Tabs;
  std::vector<TProtocolTab> Pages;
  TTabs() {
    const std::pair<const char*, QColor> pages[] = {
        {"_INPUT", Qt::red}, {"_GEOMETRY", Qt::green}, {"_FIT", Qt::blue}, {"_RESULT", Qt::yellow}};
    for (const auto& [suffix, colour] : pages) {
      auto* page = new QWidget;
      page->setAutoFillBackground(true);
      QPalette palette = page->palette();
      palette.setColor(QPalette::Window, colour);
      page->setPalette(palette);
      Tabs.addTab(page, suffix + 1);
      Pages.push_back({suffix, page});
    }
    Tabs.resize(400, 300);
    Tabs.setCurrentIndex(2);
    Tabs.show();
    QApplication::processEvents();
  }
};

}  // namespace

TEST(ProtocolActions, TabPicturesAreTakenAsShownAndTheActivePageComesBack) {
  TTabs tabs;
  const TProtocolFilePictures pictures = GrabTabPictures(tabs.Tabs, tabs.Pages);
  ASSERT_EQ(pictures.size(), 4u);
  const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(pictures[k].Suffix, tabs.Pages[k].Suffix);
    const QImage& picture = pictures[k].Picture;
    ASSERT_FALSE(picture.isNull()) << k;
    EXPECT_EQ(picture.size(), tabs.Pages[k].Page->size()) << "the page area as on screen";
    EXPECT_EQ(picture.pixelColor(picture.width() / 2, picture.height() / 2), colours[k]) << k;
  }
  EXPECT_EQ(tabs.Tabs.currentIndex(), 2);
  QWidget stranger;
  EXPECT_TRUE(GrabTabPictures(tabs.Tabs, {{"_X", &stranger}}).empty());
}

TEST(ProtocolActions, SaveWritesTheSetWithTabPicturesAndThePdf) {
  TTabs tabs;
  TScratchFolder folder("vexo-save");
  TRonchiAnalysisRun run;
  run.ResultTime = "2026-01-02 03:04:05";
  const std::string status = SaveProtocolTo(folder.File("mirror-Ronchi.dat"), run, &tabs.Tabs, tabs.Pages);
  EXPECT_EQ(status, "Protocol saved: " + folder.File("mirror-Ronchi.txt") + " + mirror-Ronchi.pdf (+ pictures)");
  for (const char* name : {"mirror-Ronchi.txt", "mirror-Ronchi_INPUT.png", "mirror-Ronchi_GEOMETRY.png",
                           "mirror-Ronchi_FIT.png", "mirror-Ronchi_RESULT.png", "mirror-Ronchi.pdf"})
    EXPECT_TRUE(fs::exists(folder.File(name))) << name;
  EXPECT_EQ(tabs.Tabs.currentIndex(), 2);
  const std::set<int> picturePages = PdfPicturePages(folder.File("mirror-Ronchi.pdf"));
  EXPECT_EQ(picturePages.size(), 2u) << "four tab pictures, two per page";

  std::ofstream(folder.File("blocked"), std::ios::binary) << "a file";
  EXPECT_THROW(SaveProtocolTo(folder.File("blocked/p.txt"), run, &tabs.Tabs, tabs.Pages), std::runtime_error);
}
