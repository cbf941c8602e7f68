/*
 * Checks the id table's growth points, its removal under steady turnover, and that clear keeps its
 * cells. The helpers insert consecutive ids mapped to themselves, then probe a margin around the
 * range to show no other ids are found.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/orders/id_table.hpp"

namespace {

using corvane::engine::IdTable;

// Stores ids first .. first + count - 1, each mapped to its own value.
void insert_ids(IdTable<std::int64_t>& table, std::int64_t first, std::int64_t count) {
  // try_emplace returns a pointer-and-flag pair, and the value is written through the pointer
  // whether or not the id was new.
  for (std::int64_t id = first; id < first + count; ++id) *table.try_emplace(id).first = id;
}

// Whether exactly the ids first .. first + count - 1 are found, each with its own value.
bool holds_exactly(const IdTable<std::int64_t>& table, std::int64_t first, std::int64_t count) {
  // Probing eight ids past each end catches ids that should be absent but are found anyway.
  for (std::int64_t id = first - 8; id < first + count + 8; ++id) {
    const std::int64_t* value = table.find(id);
    const bool member = id >= first && id < first + count;
    if ((value != nullptr) != member || (member && *value != id)) return false;
  }
  return table.size() == static_cast<std::size_t>(count);
}

TEST(IdTable, GrowsBeforeItIsMoreThanHalfFull) {
  struct Case {
    const char* name;
    std::int64_t ids;
    std::size_t cells;
  };
  // The first insert allocates 16 cells, and the table doubles before it is more than half full: 9
  // ids need 32 cells and 17 need 64.
  const std::vector<Case> cases = {
      {"none", 0, 0},         {"one", 1, 16},
      {"half_of_16", 8, 16},  {"past_half_of_16", 9, 32},
      {"half_of_32", 16, 32}, {"past_half_of_32", 17, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdTable<std::int64_t> table;
    insert_ids(table, 100, c.ids);
    EXPECT_EQ(table.cells.size(), c.cells);
    EXPECT_TRUE(holds_exactly(table, 100, c.ids));
  }
}

TEST(IdTable, SteadyTurnoverKeepsItsCellsAndFindsEveryId) {
  IdTable<std::int64_t> table;
  insert_ids(table, 0, 8);
  ASSERT_EQ(table.cells.size(), 16u);
  // Eight live ids sliding over a thousand: removal pulls probe runs back instead of leaving markers.
  for (std::int64_t first = 0; first < 1000; ++first) {
    ASSERT_TRUE(table.erase(first));
    *table.try_emplace(first + 8).first = first + 8;
    ASSERT_TRUE(holds_exactly(table, first + 1, 8)) << "after sliding to " << first + 1;
  }
  // A thousand erase-then-insert rounds never hold more than eight live ids, so the cell count
  // must stay at 16.
  EXPECT_EQ(table.cells.size(), 16u);
  EXPECT_FALSE(table.erase(0));
}

TEST(IdTable, ClearKeepsTheCellsForTheNextFill) {
  IdTable<std::int64_t> table;
  insert_ids(table, 0, 20);
  ASSERT_EQ(table.cells.size(), 64u);
  table.clear();
  EXPECT_TRUE(holds_exactly(table, 0, 0));
  insert_ids(table, 50, 32);
  // 32 ids in 64 cells is exactly half, so refilling after clear needs no growth.
  EXPECT_EQ(table.cells.size(), 64u);
  EXPECT_TRUE(holds_exactly(table, 50, 32));
  EXPECT_FALSE(table.try_emplace(60).second);
}

}  // namespace
