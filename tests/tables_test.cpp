// The state tables as containers: each keeps its entries in memory of its
// own, so copies and moves must leave every table holding only entries of
// its own memory (the sanitizer build catches an entry freed into the wrong
// one).
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "persistence/checkpoint.h"
#include "persistence/tables.h"

namespace {

Tables filled(int n) {
  Tables t;
  for (int i = 0; i < n; i++) {
    const std::string name = "result_with_a_long_name_" + std::to_string(i);
    t.Result[name] = "cpu;P;A|U;x86_64-pc-linux-gnu;";
    t.File["/data/projects/p/" + name] = 1000.0 + i;
    t.Nb_file_result[name] = i;
    t.New_wu_counted.insert(name);
  }
  return t;
}

TEST(TablesTest, CopiesAndMovesOutliveTheirSource) {
  const std::string expected = format_state_file(filled(50));
  Tables copy, moved, assigned;
  {
    Tables source = filled(50);
    copy = source;                                // copy assignment
    Tables built(source);                         // copy construction
    moved = std::move(source);                    // move assignment
    Tables taken(std::move(built));               // move construction
    assigned = taken;
  }  // every source and its memory are gone
  for (Tables* t : {&copy, &moved, &assigned}) {
    EXPECT_EQ(expected, format_state_file(*t));
    // Each one still grows and shrinks in its own memory.
    t->Result.erase("result_with_a_long_name_7");
    t->Result["result_with_a_long_name_new"] = "d";
    t->File.clear();
    t->New_wu_counted.erase("result_with_a_long_name_3");
  }
  EXPECT_EQ(format_state_file(copy), format_state_file(moved));
  EXPECT_EQ(format_state_file(copy), format_state_file(assigned));
}

TEST(TablesTest, ACopyIsIndependentOfItsSource) {
  Tables a = filled(3);
  Tables b = a;
  b.Result["result_with_a_long_name_0"] = "changed";
  b.File.erase(b.File.begin());
  a = a;  // self-assignment keeps the entries
  EXPECT_EQ("cpu;P;A|U;x86_64-pc-linux-gnu;", a.Result.at("result_with_a_long_name_0"));
  EXPECT_EQ(3u, a.File.size());
  EXPECT_EQ(2u, b.File.size());
  EXPECT_TRUE(a.Result == filled(3).Result);
  EXPECT_FALSE(a.Result == b.Result);
}

}  // namespace
