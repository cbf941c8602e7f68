/*
 * Decodes the caller's arrays into a command tape sized by the session's window length and symbol
 * count. It then runs that tape through the flat runner matching the output profile. A decode
 * failure is returned unchanged as the DomainError.
 */
#include "module/session/full_tape_run.hpp"

namespace corvane::py::session {

std::expected<engine::FlatRunOutput, domain::DomainError> run_full_tape_request(engine::FullSession& session,
                                                                                const market::FullTapeArrays& arrays,
                                                                                engine::OutputProfile profile) {
  auto tape = market::decode_full_command_tape(engine::window_length(session), session.market->n_symbols, arrays);
  if (!tape) return std::unexpected(tape.error());
  switch (profile) {
    case engine::OutputProfile::score:
      return engine::run_tape_score_flat(session, *tape);
    case engine::OutputProfile::compact:
      return engine::run_tape_compact_flat(session, *tape);
    case engine::OutputProfile::audit:
      return engine::run_tape_audit_flat(session, *tape);
  }
  // Reached only if profile holds a value outside the three enumerators; this is thrown rather
  // than returned.
  throw domain::InternalFailure("unknown tape run output profile");
}

}  // namespace corvane::py::session
