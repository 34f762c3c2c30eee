// The memory pugixml takes while the state file is loaded again: the old
// document's blocks serve the new one, nothing stays kept afterwards, and
// other threads are left alone.
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "client/xml_memory.h"

namespace {

// A document large enough to take many of pugixml's pages.
std::string state_text(int results, const std::string& tag) {
  std::string text = "<client_state>\n";
  for (int i = 0; i < results; i++) {
    text += "<result><name>" + tag + std::to_string(i) +
            "</name><state>2</state><plan_class>mt</plan_class></result>\n";
  }
  return text + "</client_state>\n";
}

TEST(XmlMemoryTest, AReloadTakesTheOldDocumentsBlocksAndKeepsNoneAfterwards) {
  xml_memory::install();
  const std::string first = state_text(20000, "a");
  const std::string second = state_text(20000, "b");
  pugi::xml_document document;
  ASSERT_TRUE(document.load_buffer(first.data(), first.size()));
  xml_memory::reset_counts();
  {
    xml_memory::Recycling recycling;
    ASSERT_TRUE(document.load_buffer(second.data(), second.size()));
  }
  const xml_memory::Counts counts = xml_memory::counts();
  EXPECT_GT(counts.kept, 10u);
  EXPECT_GT(counts.reused, counts.kept / 2);
  EXPECT_EQ(counts.kept, counts.reused + counts.released);
  // The new document is whole.
  EXPECT_STREQ("b19999", document.child("client_state").last_child().child_value("name"));
  size_t n = 0;
  for (pugi::xml_node r : document.child("client_state").children("result")) {
    EXPECT_EQ("b" + std::to_string(n), r.child_value("name"));
    n++;
  }
  EXPECT_EQ(20000u, n);

  // Outside a reload, freed blocks go back at once.
  xml_memory::reset_counts();
  document.reset();
  EXPECT_EQ(0u, xml_memory::counts().kept);
}

TEST(XmlMemoryTest, OnlyTheReloadingThreadKeepsBlocks) {
  xml_memory::install();
  xml_memory::reset_counts();
  xml_memory::Recycling recycling;
  size_t kept_there = 1;
  std::thread other([&] {
    xml_memory::reset_counts();
    const std::string text = state_text(5000, "c");
    pugi::xml_document d;
    d.load_buffer(text.data(), text.size());
    d.reset();
    kept_there = xml_memory::counts().kept;
  });
  other.join();
  EXPECT_EQ(0u, kept_there);
  EXPECT_EQ(0u, xml_memory::counts().kept);
}

}  // namespace
