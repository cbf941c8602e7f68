#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane::engine {

// An open-addressing map from a non-negative caller id to a small value, laid out flat: one probe
// run of adjacent cells instead of a chain of nodes. Linear probing with backward-shift removal
// leaves no deleted markers behind, so a steady turnover of ids never grows or rehashes the table;
// clearing keeps the capacity. Negative ids mark empty cells and are never stored. The probes are
// forced inline: every order placed and removed runs them.
template <class Value>
struct IdTable {
  struct Cell {
    std::int64_t id = -1;
    Value value{};
  };

  std::vector<Cell> cells;  // empty, or a power-of-two count
  std::size_t used = 0;
  std::size_t cell_mask = 0;  // the cell count less one, kept apart so probes need not derive it
  std::size_t grow_at = 0;    // half the cell count: an insertion at this many ids grows the table first

  bool empty() const { return used == 0; }
  std::size_t size() const { return used; }
  std::size_t count(std::int64_t id) const { return find(id) != nullptr ? 1 : 0; }

  [[gnu::always_inline]] std::size_t mask() const { return cell_mask; }
  // Fibonacci hashing spreads consecutive ids, the common case, over the whole table.
  [[gnu::always_inline]] std::size_t home(std::int64_t id) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 32) & mask();
  }

  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

  // The cell holding an id, or kAbsent.
  [[gnu::always_inline]] std::size_t find_cell(std::int64_t id) const {
    if (used == 0 || id < 0) return kAbsent;
    for (std::size_t i = home(id);; i = (i + 1) & mask()) {
      if (cells[i].id == id) return i;
      if (cells[i].id < 0) return kAbsent;
    }
  }
  const Value* find(std::int64_t id) const {
    const std::size_t cell = find_cell(id);
    return cell == kAbsent ? nullptr : &cells[cell].value;
  }
  Value* find(std::int64_t id) { return const_cast<Value*>(std::as_const(*this).find(id)); }

  // The value stored under a non-negative id, value-initialised when the id is new; the flag says
  // whether it was.
  [[gnu::always_inline]] std::pair<Value*, bool> try_emplace(std::int64_t id) {
    // Kept at most half full; an empty table (no cells, grow_at 0) grows as well.
    if (used >= grow_at) grow();
    for (std::size_t i = home(id);; i = (i + 1) & mask()) {
      Cell& cell = cells[i];
      if (cell.id == id) return {&cell.value, false};
      if (cell.id < 0) {
        cell.id = id;
        cell.value = Value{};
        ++used;
        return {&cell.value, true};
      }
    }
  }

  // Removes an id; returns whether it was there.
  bool erase(std::int64_t id) {
    const std::size_t cell = find_cell(id);
    if (cell == kAbsent) return false;
    erase_cell(cell);
    return true;
  }

  // Empties a cell found by find_cell, pulling later members of its probe run back into the hole
  // unless that would put one before its home cell.
  [[gnu::always_inline]] void erase_cell(std::size_t hole) {
    for (std::size_t next = (hole + 1) & mask(); cells[next].id >= 0; next = (next + 1) & mask()) {
      const std::size_t from_home = (next - home(cells[next].id)) & mask();
      if (from_home >= ((next - hole) & mask())) {
        cells[hole] = cells[next];
        hole = next;
      }
    }
    cells[hole].id = -1;
    --used;
  }

  void clear() {
    if (used == 0) return;
    for (Cell& cell : cells) cell.id = -1;
    used = 0;
  }

  // Out of line: it runs only while the table finds its size.
  [[gnu::noinline]] void grow() {
    std::vector<Cell> former = std::move(cells);
    cells.assign(former.empty() ? 16 : former.size() * 2, Cell{});
    cell_mask = cells.size() - 1;
    grow_at = cells.size() / 2;
    for (const Cell& cell : former) {
      if (cell.id < 0) continue;
      std::size_t i = home(cell.id);
      while (cells[i].id >= 0) i = (i + 1) & mask();
      cells[i] = cell;
    }
  }
};

}  // namespace corvane::engine
