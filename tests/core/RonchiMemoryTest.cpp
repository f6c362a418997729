/*
 * Checks how the memory budget is read from text, how an unusable setting is reported and how many
 * jobs a budget admits. The parser gets its text and the physical memory as arguments, while the
 * warning and the final budget go through the process environment, which the second test sets and
 * clears again.
 */
#include "core/RonchiMemory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr std::uint64_t kMb = std::uint64_t(1) << 20;

}  // namespace

TEST(RonchiMemory, BudgetFromTheVariableOrAQuarterOfTheMemory) {
  // A quarter of 8192 MB is 2048 MB, the result for absent or refused text. The case "2048" gives
  // the same number, so it is "1" that shows the text being used.
  const std::uint64_t physical = std::uint64_t(8192) * kMb;
  struct TCase { const char* Text; std::uint64_t Expected; };
  const TCase kCases[] = {
      {"2048", 2048 * kMb}, {"1", kMb},          {nullptr, 2048 * kMb}, {"", 2048 * kMb},   {"0", 2048 * kMb},
      {"-5", 2048 * kMb},   {"1.5", 2048 * kMb}, {"12x", 2048 * kMb},   {" 64", 2048 * kMb}, {"lots", 2048 * kMb},
      {"99999999999999999999", 2048 * kMb},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Text ? c.Text : "(absent)");
    EXPECT_EQ(ParseMemoryBudget(c.Text, physical), c.Expected);
  }
  // A system that does not tell its memory: 2 GB.
  EXPECT_EQ(ParseMemoryBudget(nullptr, 0), 2048 * kMb);
  EXPECT_GT(PhysicalMemoryBytes(), 0u);
}

TEST(RonchiMemory, InvalidVariableIsSaid) {
  setenv(kMemoryBudgetVariable, "lots", 1);
  const std::string warning = MemoryVariableWarning();
  setenv(kMemoryBudgetVariable, "512", 1);
  const std::string none = MemoryVariableWarning();
  // The budget has to be read before the variable is removed, while it still says 512.
  const std::uint64_t budget = MemoryBudgetBytes();
  unsetenv(kMemoryBudgetVariable);
  EXPECT_EQ(warning.rfind("warning: RONCHI_MEMORY_MB=\"lots\" is not a whole number of megabytes from 1 on - ", 0), 0u)
      << warning;
  EXPECT_EQ(none, "");
  EXPECT_EQ(budget, 512 * kMb);
  EXPECT_EQ(MemoryVariableWarning(), "");
}

TEST(RonchiMemory, JobsWithinBudget) {
  struct TCase { const char* Name; std::vector<std::uint64_t> Costs; std::uint64_t Budget; int Expected; };
  // The count must hold for the most expensive jobs: of 300, 100 and 100 in 450, the two largest
  // need 400 and fit, all three need 500. The result stays at least 1, even without budget or
  // jobs.
  const TCase kCases[] = {
      {"all fit", {100, 100, 100}, 1000, 3},
      {"two of three", {100, 100, 100}, 250, 2},
      {"exactly two", {100, 100, 100}, 200, 2},
      {"one larger than the budget runs alone", {100, 100, 100}, 50, 1},
      {"the largest ones count", {300, 100, 100}, 450, 2},
      {"no budget", {10, 10}, 0, 1},
      {"no jobs", {}, 100, 1},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(JobsWithinBudget(c.Costs, c.Budget), c.Expected);
  }
}
