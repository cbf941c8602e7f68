#pragma once

#include <cstdint>
#include <optional>

#include "domain/commands.hpp"
#include "domain/fingerprint.hpp"
#include "execution/output_profile.hpp"
#include "execution/request.hpp"

namespace corvane::execution {

// Identifies a request by content: its template (through the template fingerprint), output profile,
// audit detail limit and workload down to every command field. Cannot fail.
domain::Fingerprint256 compute_request_fingerprint(const domain::Fingerprint256& template_fingerprint,
                                                   OutputProfile output_profile,
                                                   std::optional<std::uint64_t> audit_detail_limit,
                                                   const ExecutionWorkload& workload);

// Feeds the tape section: tag, bars, command count, every offset, then every command in tape order.
void fingerprint_command_tape(domain::FingerprintHasher& hasher, const domain::CommandTapeV5& tape);

}  // namespace corvane::execution
