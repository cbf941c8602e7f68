/*
 * Turns a DomainError into its display text by visiting whichever alternative it holds. It wraps
 * that text as a value-kind Error for callers that report failures.
 */
#include "domain/error.hpp"

namespace corvane::domain {

namespace {

// Inherits the call operator of every lambda passed in, so std::visit picks the lambda by the type
// of the held alternative. A DomainError alternative with no lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

// Appends without clearing sink. InvalidCode{7, "side"} adds "invalid side code 7", and
// InvalidCommandOffset{3, -1} adds "invalid command offset -1 at bar 3".
void format_domain_error(const DomainError& error, std::string& sink) {
  std::visit(Overloaded{
                 [&](const InvalidCode& e) {
                   sink += "invalid ";
                   sink += e.field;
                   sink += " code ";
                   sink += std::to_string(e.value);
                 },
                 [&](const Message& e) { sink += e.text; },
                 [&](const InvalidCommandOffset& e) {
                   sink += "invalid command offset ";
                   sink += std::to_string(e.offset);
                   sink += " at bar ";
                   sink += std::to_string(e.bar);
                 },
                 [&](const InvalidCommand& e) {
                   sink += "invalid command ";
                   sink += std::to_string(e.index);
                   sink += ": ";
                   sink += e.message;
                 },
                 [&](const ResourceLimit& e) {
                   sink += e.name;
                   sink += " resource limit ";
                   sink += std::to_string(e.limit);
                   sink += " exceeded";
                 },
                 [&](const StaleOrderHandle&) { sink += "stale order handle"; },
             },
             error);
}

std::string domain_error_text(const DomainError& error) {
  std::string text;
  format_domain_error(error, text);
  return text;
}

Error to_error(const DomainError& error) { return value_error(domain_error_text(error)); }

}  // namespace corvane::domain
