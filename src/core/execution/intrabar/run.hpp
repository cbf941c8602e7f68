#pragma once

#include <expected>
#include <string>

#include "domain/error.hpp"
#include "execution/intrabar/request.hpp"
#include "execution/intrabar/result.hpp"

namespace corvane::execution::intrabar {

// Runs the bracket strategy of `request` over its market on an account of its own: at most one
// position at a time, opened at a bar's open from the previous bar's signals, protected by a
// stop-loss, a take-profit and a ratcheting trailing stop checked against each bar's range.
// A pure function of the request; it reads the shared request and market only, so runs of one
// request may proceed on several threads at once. Inputs were validated when the request was
// built; a refused metric observation (equity turned negative without a maintenance ratio, or
// timestamps going backwards) ends the run with that refusal's text.
std::expected<IntrabarRunResult, domain::Error> run_intrabar_bracket(const IntrabarRequest& request);

}  // namespace corvane::execution::intrabar
