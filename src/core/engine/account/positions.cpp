/*
 * Keeps per-symbol position state for a linear account. A fill changes a symbol's quantity,
 * average entry and realised PnL, and updates the open-symbol set from the snapped quantity it
 * stores. Marking is a separate call that derives unrealised PnL, notional and margins from the
 * stored quantity and entry. Those derived fields therefore stay as last marked until
 * mark_position runs for the symbol again.
 */
#include "engine/account/positions.hpp"

#include <algorithm>
#include <cmath>

#include "engine/account/arithmetic.hpp"

namespace corvane::engine::account {

namespace {

// A position whose magnitude is within one ulp of 1.0 of zero is stored as flat.
constexpr double kPositionSnap = 2.220446049250313e-16;

}  // namespace

// Every per-symbol vector starts at zero. The dense list reserves room for every symbol, and the
// presence flags forbid duplicates, so inserts of in-range symbols never reallocate it.
PositionBook new_position_book(std::size_t n_symbols) {
  PositionBook book;
  book.qty.assign(n_symbols, 0.0);
  book.avg_entry.assign(n_symbols, 0.0);
  book.mark.assign(n_symbols, 0.0);
  book.realized_pnl.assign(n_symbols, 0.0);
  book.unrealized_pnl.assign(n_symbols, 0.0);
  book.notional.assign(n_symbols, 0.0);
  book.initial_margin.assign(n_symbols, 0.0);
  book.maintenance_margin.assign(n_symbols, 0.0);
  book.open.dense.reserve(n_symbols);
  book.open.present.assign(n_symbols, 0);
  book.open.index.assign(n_symbols, 0);
  return book;
}

void insert_open_symbol(OpenSymbolSet& set, std::uint32_t symbol) {
  if (set.present[symbol] != 0) return;
  set.present[symbol] = 1;
  set.index[symbol] = static_cast<std::uint32_t>(set.dense.size());
  set.dense.push_back(symbol);
}

// Swap-remove: the last dense id moves into the freed slot. When `symbol` is itself the last id,
// the final reset of index[symbol] must come after index[last] is written, and it does.
void remove_open_symbol(OpenSymbolSet& set, std::uint32_t symbol) {
  if (set.present[symbol] == 0) return;
  const std::uint32_t slot = set.index[symbol];
  const std::uint32_t last = set.dense.back();
  set.dense[slot] = last;
  set.index[last] = slot;
  set.dense.pop_back();
  set.present[symbol] = 0;
  set.index[symbol] = 0;
}

PositionChange apply_fill_to_position(PositionBook& book, std::uint32_t symbol, std::int8_t side, double abs_qty,
                                      double price, double contract_size) {
  const double old_qty = book.qty[symbol];
  const double avg_old = book.avg_entry[symbol];
  const double delta = static_cast<double>(side) * abs_qty;
  const double new_qty = old_qty + delta;

  double new_avg = 0.0;
  double realized = 0.0;
  double closed = 0.0;
  double opened = 0.0;
  // Three cases: opening from flat, adding on the same side, or reducing or flipping. Adding
  // averages the entry by size; for example, 2 at 100 plus 1 at 130 gives (130 + 200) / 3 = 110.
  if (old_qty == 0.0) {
    new_avg = new_qty == 0.0 ? 0.0 : price;
    opened = abs_qty;
  } else if (std::copysign(1.0, old_qty) == std::copysign(1.0, delta)) {
    new_avg = new_qty == 0.0 ? 0.0 : (abs_qty * price + std::fabs(old_qty) * avg_old) / std::fabs(new_qty);
    opened = abs_qty;
  } else {
    closed = std::min(std::fabs(old_qty), abs_qty);
    // Example: long 2 at 100, sell 3 at 90, contract size 1. This gives closed 2, realized (90 -
    // 100) x 2 x 1 x 1 = -20, and opened 1. The new short of 1 is entered at 90.
    realized = (((price - avg_old) * closed) * std::copysign(1.0, old_qty)) * contract_size;
    opened = std::max(abs_qty - closed, 0.0);
    if (new_qty == 0.0) {
      new_avg = 0.0;
    } else if (opened > 0.0) {
      new_avg = price;  // a flip opens the new side at the fill price
    } else {
      new_avg = avg_old;
    }
  }

  // The stored quantity and the open set follow the snapped value, while the returned change
  // carries the unsnapped new_qty.
  const double stored = std::fabs(new_qty) <= kPositionSnap ? 0.0 : new_qty;
  book.qty[symbol] = stored;
  book.avg_entry[symbol] = new_avg;
  book.realized_pnl[symbol] += realized;
  if (stored == 0.0) {
    remove_open_symbol(book.open, symbol);
  } else {
    insert_open_symbol(book.open, symbol);
  }
  return PositionChange{new_qty, new_avg, realized, closed, opened, delta * price * contract_size};
}

// Reads the stored quantity and entry, so calling it after a symbol's fills refreshes that symbol;
// both margins derive from the one notional computed here.
void mark_position(PositionBook& book, std::uint32_t symbol, double mark, double contract_size, double leverage,
                   double maintenance_ratio) {
  book.mark[symbol] = mark;
  book.unrealized_pnl[symbol] = price_pnl(book.qty[symbol], book.avg_entry[symbol], mark, contract_size);
  const double notional = contract_notional_of(book.qty[symbol], mark, contract_size);
  book.notional[symbol] = notional;
  book.initial_margin[symbol] = initial_margin_of(notional, leverage);
  book.maintenance_margin[symbol] = maintenance_margin_of(notional, maintenance_ratio);
}

}  // namespace corvane::engine::account
