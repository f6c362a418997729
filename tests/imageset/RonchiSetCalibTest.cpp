#include "imageset/RonchiSetCalib.h"

#include <gtest/gtest.h>

TEST(RonchiSetCalib, JoinAndSplitTheDarkFile) {
  TVexoCalibFiles extra;
  extra[vckDark] = {"/d/e1.fits", "/d/e2.fits"};
  extra[vckFlat] = {"/d/f.fits"};
  const TVexoCalibFiles joined = JoinDarkFile("/d/D.fits", extra);
  EXPECT_EQ(joined[vckDark], (std::vector<std::string>{"/d/D.fits", "/d/e1.fits", "/d/e2.fits"}));
  EXPECT_EQ(joined[vckFlat], extra[vckFlat]);
  EXPECT_EQ(JoinDarkFile("  ", extra), extra);  // a blank dark file is no file

  std::string dark;
  TVexoCalibFiles files;
  SplitDarkFile(joined, dark, files);
  EXPECT_EQ(dark, "/d/D.fits");
  EXPECT_EQ(files, extra);
  // The first dark removed in the dialog: the next one becomes the dark file.
  TVexoCalibFiles edited = joined;
  edited[vckDark].erase(edited[vckDark].begin());
  SplitDarkFile(edited, dark, files);
  EXPECT_EQ(dark, "/d/e1.fits");
  EXPECT_EQ(files[vckDark], (std::vector<std::string>{"/d/e2.fits"}));
  SplitDarkFile(TVexoCalibFiles{}, dark, files);
  EXPECT_EQ(dark, "");
}
