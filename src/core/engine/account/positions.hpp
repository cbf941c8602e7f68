#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::engine::account {

// The symbols whose stored quantity is not exactly zero. Dense ids plus a per-symbol presence flag and
// dense index, so insertion and removal are O(1); the dense order carries no meaning.
struct OpenSymbolSet {
  std::vector<std::uint32_t> dense;
  std::vector<std::uint8_t> present;
  std::vector<std::uint32_t> index;
};

// Per-symbol position state of a linear account. Every vector has one entry per symbol.
struct PositionBook {
  std::vector<double> qty;
  std::vector<double> avg_entry;
  std::vector<double> mark;
  std::vector<double> realized_pnl;
  std::vector<double> unrealized_pnl;
  std::vector<double> notional;
  std::vector<double> initial_margin;
  std::vector<double> maintenance_margin;
  OpenSymbolSet open;
};

// What one fill did to one position.
struct PositionChange {
  double new_qty;  // before the snap of tiny residues to zero
  double new_avg_entry;
  double realized_pnl;
  double closed_qty;
  double opened_qty;
  double signed_notional;
};

PositionBook new_position_book(std::size_t n_symbols);

void insert_open_symbol(OpenSymbolSet& set, std::uint32_t symbol);
void remove_open_symbol(OpenSymbolSet& set, std::uint32_t symbol);

// Books `side` x `abs_qty` at `price` into the position of `symbol`. `side` is +1 or -1, `abs_qty` > 0.
PositionChange apply_fill_to_position(PositionBook& book, std::uint32_t symbol, std::int8_t side, double abs_qty,
                                      double price, double contract_size);

// Marks one symbol and stores its unrealised PnL, notional and margins.
void mark_position(PositionBook& book, std::uint32_t symbol, double mark, double contract_size, double leverage,
                   double maintenance_ratio);

}  // namespace corvane::engine::account
