#include "ui/RonchiAnalysisForm.h"

#include <gtest/gtest.h>

TEST(RonchiAnalysisForm, OpensAtTheMinimumSize) {
  TRonchiAnalysisForm form;
  form.show();
  EXPECT_GE(form.width(), 1200);
  EXPECT_GE(form.height(), 721);
}
