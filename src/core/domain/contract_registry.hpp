#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::domain {

// The product word that leads prefixed capability names ("corvane_batched_tape") and the refusal texts
// that name the product.
inline constexpr std::string_view kProductWord = "corvane";

// Registry fingerprints of this build, 64 lower-case hex characters each. They are fixed constants that
// the Python package compares with digests of its own registries; they were derived once as four
// FNV-1a-64 lanes (offset basis xor (lane + 1) * 0x9e3779b97f4a7c15) over the canonical one-line text of
// the semantic contract (lifecycle) and of the product descriptor, and must change only with those
// contracts. The lifecycle fingerprint also enters every execution-template fingerprint.
inline constexpr std::string_view kLifecycleRegistryFingerprint =
    "3f548c450d54fe3ff453ffc27f8933cc584fb8acbf2b3301f32f56d73ab3dcde";
inline constexpr std::string_view kProductRegistryFingerprint =
    "a352347ab734e0cfc1746f3ea1caa8501b71ae1ff139845de9c2d2eba7b702ae";

// Bar-event contract identifiers, ordered by code; codes 0 and 1 have none.
struct EventContractId {
  std::int64_t code;
  std::string_view name;
};
inline constexpr std::array<EventContractId, 2> kEventContractIds = {{
    {2, "event_lifecycle_v2_next_bar_close"},
    {3, "event_lifecycle_v3_next_open"},
}};

// The identifier of an event contract code, or nothing for a code without one.
std::optional<std::string_view> event_contract_name(std::int64_t code);

// One capability name: either the bare part, or the product word, an underscore and the part.
struct Capability {
  bool prefixed;
  std::string_view part;
};

inline constexpr std::size_t kCapabilityCount = 75;
extern const std::array<Capability, kCapabilityCount> kCapabilities;

// The full name of a capability.
std::string capability_name(const Capability& capability);

}  // namespace corvane::domain
