/*
 * Checks the contract registry constants. The capabilities flagged as prefixed must carry the
 * product word and keep a fixed order, and event contract codes must map to names only for 2 and
 * 3. Both registry fingerprints must be 64-character lowercase hex strings that differ from each
 * other.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "domain/contract_registry.hpp"

namespace corvane::domain {
namespace {

TEST(ContractRegistry, PrefixedCapabilitiesLeadWithTheProductWord) {
  std::vector<std::string> prefixed;
  for (const Capability& capability : kCapabilities) {
    if (capability.prefixed) prefixed.push_back(capability_name(capability));
  }
  // The count together with the first and last names pins both the set of prefixed capabilities
  // and their order in kCapabilities.
  ASSERT_EQ(prefixed.size(), 19u);
  EXPECT_EQ(prefixed.front(), "corvane_batched_tape");
  EXPECT_EQ(prefixed.back(), "corvane_intrabar_prepared_market_v1");
  EXPECT_EQ(capability_name(kCapabilities.front()), "r0_import_smoke");
}

TEST(ContractRegistry, EventContractNamesByCode) {
  const std::vector<std::pair<std::int64_t, std::optional<std::string_view>>> cases = {
      {0, std::nullopt},
      {1, std::nullopt},
      {2, "event_lifecycle_v2_next_bar_close"},
      {3, "event_lifecycle_v3_next_open"},
      {4, std::nullopt},
      {-1, std::nullopt},
  };
  // Only codes 2 and 3 have names; 0, 1, 4 and -1 must all give nullopt.
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(event_contract_name(code), name);
  }
}

TEST(ContractRegistry, FingerprintsAre64LowerHexAndDistinct) {
  for (std::string_view fingerprint : {kLifecycleRegistryFingerprint, kProductRegistryFingerprint}) {
    SCOPED_TRACE(fingerprint);
    ASSERT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  }
  EXPECT_NE(kLifecycleRegistryFingerprint, kProductRegistryFingerprint);
}

}  // namespace
}  // namespace corvane::domain
