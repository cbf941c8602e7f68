#include "surface/descriptors.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "binding/binding.hpp"
#include "domain/contract_registry.hpp"
#include "version.hpp"

namespace corvane::surface {

namespace {

using domain::kEventContractIds;

constexpr const char* kTraceSchema = "canonical-execution-trace-v1";
constexpr const char* kCommandAbi = "full-command-v1";
constexpr std::int64_t kProtocolMin = 1;
constexpr std::int64_t kProtocolMax = 1;

// A descriptor value whose alternative selects its Python type.
using TaggedValue = std::variant<std::monostate, bool, std::int64_t, double, std::string_view>;

struct DescriptorRow {
  const char* key;
  TaggedValue value;
};

constexpr std::array<DescriptorRow, 4> kPortfolioSemantics = {{
    {"package_atomicity", std::string_view("bar_transaction_atomic_market_v1")},
    {"package_execution_v2", std::string_view("same_account_linear_deterministic_bar_scenarios")},
    {"package_scenario_batch_v2", std::string_view("score_only_isolated_same_account_v1")},
    {"target_execution", std::string_view("target_units_market_v1_all_or_none_v2")},
}};

constexpr std::array<std::string_view, 4> kOrderTypes = {"market", "limit", "stop_market", "stop_limit"};
constexpr std::array<std::string_view, 2> kGapPolicies = {"legacy_trigger", "open_worse_than_trigger"};

PyObject* tagged_to_python(const TaggedValue& value) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return Py_NewRef(Py_None);
        } else {
          return binding::to_python(v);
        }
      },
      value);
}

PyObject* event_contract_list() {
  std::array<std::string_view, kEventContractIds.size()> names;
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kEventContractIds[i].name;
  return binding::make_list(names);
}

PyObject* one_name_list(std::string_view name) { return binding::make_list(std::array{name}); }

PyObject* version() { return binding::to_python(::corvane::kModuleVersion); }
PyObject* api_version() { return binding::to_python(::corvane::kApiVersion); }
PyObject* core_abi_version() { return binding::to_python(::corvane::kCoreAbiVersion); }

PyObject* contract_registry_fingerprint() { return binding::to_python(domain::kLifecycleRegistryFingerprint); }

PyObject* event_contract_ids() { return event_contract_list(); }

PyObject* capabilities() {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const domain::Capability& capability : domain::kCapabilities) {
    const std::string name = domain::capability_name(capability);
    if (PyDict_SetItemString(dict, name.c_str(), Py_True) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

PyObject* product_descriptor() {
  return binding::DictBuilder()
      .set("descriptor_version", "native-event-product-v1")
      .set("product_registry_fingerprint", domain::kProductRegistryFingerprint)
      .set("lifecycle_registry_fingerprint", domain::kLifecycleRegistryFingerprint)
      .set("core_package_version", ::corvane::kCorePackageVersion)
      .set("native_package_version", ::corvane::kModuleVersion)
      .set("native_protocol_min", kProtocolMin)
      .set("native_protocol_max", kProtocolMax)
      .set("command_abi", kCommandAbi)
      .set("result_abi", "native-event-result-v1")
      .set("trace_schema", kTraceSchema)
      .set("strategy_ir", "native-strategy-ir-v1")
      .finish();
}

PyObject* order_semantics() {
  return binding::DictBuilder()
      .set("types", binding::make_list(kOrderTypes))
      .set("partial_fill", false)
      .set("volume_model", "infinite_bar_liquidity")
      .set("gap_policy", binding::make_list(kGapPolicies))
      .finish();
}

PyObject* account_semantics() {
  return binding::DictBuilder()
      .set("pnl_models", one_name_list("linear_quote_settled"))
      .set("margin_models", one_name_list("gross_cross"))
      .set("liquidation_models", one_name_list("zero_equity_legacy"))
      .finish();
}

PyObject* portfolio_semantics() {
  binding::DictBuilder dict;
  for (const DescriptorRow& row : kPortfolioSemantics) dict.set(row.key, tagged_to_python(row.value));
  return dict.finish();
}

PyObject* semantic_descriptor() {
  return binding::DictBuilder()
      .set("descriptor_version", "native-event-semantics-v1")
      .set("native_api", ::corvane::kApiVersion)
      .set("core_protocol_min", kProtocolMin)
      .set("core_protocol_max", kProtocolMax)
      .set("contract_registry_fingerprint", domain::kLifecycleRegistryFingerprint)
      .set("trace_schema", kTraceSchema)
      .set("command_abi", kCommandAbi)
      .set("contracts", event_contract_list())
      .set("orders", order_semantics())
      .set("account", account_semantics())
      .set("portfolio", portfolio_semantics())
      .finish();
}

}  // namespace

const binding::FunctionDef kVersion = binding::function<version>("version()\n--\n\n");
const binding::FunctionDef kApiVersion = binding::function<api_version>("api_version()\n--\n\n");
const binding::FunctionDef kCoreAbiVersion = binding::function<core_abi_version>(
    "core_abi_version()\n--\n\n"
    "The internal native contract version. The public input surface stays at API 0.4 until a separately "
    "versioned Python surface opts into the typed ABI directly.");
const binding::FunctionDef kCapabilities = binding::function<capabilities>("capabilities()\n--\n\n");
const binding::FunctionDef kSemanticDescriptor =
    binding::function<semantic_descriptor>("semantic_descriptor()\n--\n\n");
const binding::FunctionDef kProductDescriptor = binding::function<product_descriptor>(
    "product_descriptor()\n--\n\nProduct ABI metadata, separate from the frozen API 0.4 semantics.");
const binding::FunctionDef kContractRegistryFingerprint =
    binding::function<contract_registry_fingerprint>("contract_registry_fingerprint()\n--\n\n");
const binding::FunctionDef kEventContractIds = binding::function<event_contract_ids>("event_contract_ids()\n--\n\n");

}  // namespace corvane::surface
