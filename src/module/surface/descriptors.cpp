/*
 * Builds the module's read-only metadata functions: version strings, a capability dictionary, the
 * event contract names and two nested descriptor dictionaries. Each descriptor is a fixed array of
 * key/value rows, and the variant alternative of each value picks its Python type. A row can also
 * hold a function pointer, which builds a list or a nested descriptor only when the dictionary is
 * made. Nothing is cached, so every call returns new objects, and each table is constexpr, so its
 * keys and their order are fixed when the module is compiled.
 */
#include "module/surface/descriptors.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "domain/contract_registry.hpp"
#include "module/binding/binding.hpp"
#include "version.hpp"

namespace corvane::py::surface {

namespace {

using domain::kEventContractIds;

// Shared by the product and semantic descriptors so both report the same trace schema; kCommandAbi
// below is shared the same way.
constexpr const char* kTraceSchema = "canonical-execution-trace-v1";
constexpr const char* kCommandAbi = "full-command-v1";
// The range appears twice: as native_protocol_min/max in the product descriptor and as
// core_protocol_min/max in the semantic one.
constexpr std::int64_t kProtocolMin = 1;
constexpr std::int64_t kProtocolMax = 1;

// A descriptor value whose alternative selects its Python type; a function makes a list or a nested
// descriptor.
using TaggedValue = std::variant<std::monostate, bool, std::int64_t, double, std::string_view, PyObject* (*)()>;

// One key of a descriptor; each descriptor is a table of them, in key order.
struct DescriptorRow {
  const char* key;
  TaggedValue value;
};

// These rows reach Python only as the nested "portfolio" dictionary, which the semantic descriptor
// builds on demand.
constexpr std::array<DescriptorRow, 4> kPortfolioSemantics = {{
    {"package_atomicity", std::string_view("bar_transaction_atomic_market_v1")},
    {"package_execution_v2", std::string_view("same_account_linear_deterministic_bar_scenarios")},
    {"package_scenario_batch_v2", std::string_view("score_only_isolated_same_account_v1")},
    {"target_execution", std::string_view("target_units_market_v1_all_or_none_v2")},
}};

constexpr std::array<std::string_view, 4> kOrderTypes = {"market", "limit", "stop_market", "stop_limit"};
constexpr std::array<std::string_view, 2> kGapPolicies = {"legacy_trigger", "open_worse_than_trigger"};

// Converts one value. An empty alternative becomes None with a new reference. A function pointer
// is called and its result is passed through unchanged, so a nullptr from it travels up with its
// error still set. Every other alternative goes through binding::to_python.
PyObject* tagged_to_python(const TaggedValue& value) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Py_NewRef(Py_None);
        } else if constexpr (std::is_same_v<T, PyObject* (*)()>) {
          // The called function returns a new reference, so no extra incref is needed here.
          return v();
        } else {
          return binding::to_python(v);
        }
      },
      value);
}

// Copies each registry entry's name into an array sized by the registry, so the list has exactly
// one name per entry, in registry order.
PyObject* event_contract_list() {
  std::array<std::string_view, kEventContractIds.size()> names;
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kEventContractIds[i].name;
  return binding::make_list(names);
}

// Builds a one-element list, used for each of the account model rows.
PyObject* one_name_list(std::string_view name) { return binding::make_list(std::array{name}); }

PyObject* version() { return binding::to_python(::corvane::kModuleVersion); }
PyObject* api_version() { return binding::to_python(::corvane::kApiVersion); }
PyObject* core_abi_version() { return binding::to_python(::corvane::kCoreAbiVersion); }

PyObject* contract_registry_fingerprint() { return binding::to_python(domain::kLifecycleRegistryFingerprint); }

PyObject* event_contract_ids() { return event_contract_list(); }

// Maps each capability name to True. If an insert fails, the dictionary is released and nullptr is
// returned with the Python error still set. Two capabilities with the same name would share one
// key.
PyObject* capabilities() {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const domain::Capability& capability : domain::kCapabilities) {
    // The name is held in a std::string so that c_str() stays valid for the whole SetItemString
    // call.
    const std::string name = domain::capability_name(capability);
    if (PyDict_SetItemString(dict, name.c_str(), Py_True) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// Keys are inserted in table order, so the dictionary iterates in the same order as the array.
template <std::size_t N>
PyObject* descriptor_dict(const std::array<DescriptorRow, N>& rows) {
  binding::DictBuilder dict;
  for (const DescriptorRow& row : rows) dict.set(row.key, tagged_to_python(row.value));
  return dict.finish();
}

constexpr std::array<DescriptorRow, 11> kProductDescriptor = {{
    {"descriptor_version", std::string_view("native-event-product-v1")},
    {"product_registry_fingerprint", domain::kProductRegistryFingerprint},
    {"lifecycle_registry_fingerprint", domain::kLifecycleRegistryFingerprint},
    {"core_package_version", std::string_view(::corvane::kCorePackageVersion)},
    {"native_package_version", std::string_view(::corvane::kModuleVersion)},
    {"native_protocol_min", kProtocolMin},
    {"native_protocol_max", kProtocolMax},
    {"command_abi", std::string_view(kCommandAbi)},
    {"result_abi", std::string_view("native-event-result-v1")},
    {"trace_schema", std::string_view(kTraceSchema)},
    {"strategy_ir", std::string_view("native-strategy-ir-v1")},
}};

// The unary plus turns each capture-less lambda into a plain function pointer, so it fits the
// variant's PyObject* (*)() alternative.
constexpr std::array<DescriptorRow, 4> kOrderSemantics = {{
    {"types", +[] { return binding::make_list(kOrderTypes); }},
    {"partial_fill", false},
    {"volume_model", std::string_view("infinite_bar_liquidity")},
    {"gap_policy", +[] { return binding::make_list(kGapPolicies); }},
}};

constexpr std::array<DescriptorRow, 3> kAccountSemantics = {{
    {"pnl_models", +[] { return one_name_list("linear_quote_settled"); }},
    {"margin_models", +[] { return one_name_list("gross_cross"); }},
    {"liquidation_models", +[] { return one_name_list("zero_equity_legacy"); }},
}};

// event_contract_list is stored directly as a function pointer. The three nested dictionaries are
// rebuilt by their lambdas each time this descriptor is made.
constexpr std::array<DescriptorRow, 11> kSemanticDescriptor = {{
    {"descriptor_version", std::string_view("native-event-semantics-v1")},
    {"native_api", std::string_view(::corvane::kApiVersion)},
    {"core_protocol_min", kProtocolMin},
    {"core_protocol_max", kProtocolMax},
    {"contract_registry_fingerprint", domain::kLifecycleRegistryFingerprint},
    {"trace_schema", std::string_view(kTraceSchema)},
    {"command_abi", std::string_view(kCommandAbi)},
    {"contracts", event_contract_list},
    {"orders", +[] { return descriptor_dict(kOrderSemantics); }},
    {"account", +[] { return descriptor_dict(kAccountSemantics); }},
    {"portfolio", +[] { return descriptor_dict(kPortfolioSemantics); }},
}};

PyObject* product_descriptor() { return descriptor_dict(kProductDescriptor); }

PyObject* semantic_descriptor() { return descriptor_dict(kSemanticDescriptor); }

}  // namespace

// Each FunctionDef binds a no-argument function to its Python name. Where a second string is
// given, it is the docstring.
const binding::FunctionDef kVersion = binding::function<version>("version");
const binding::FunctionDef kApiVersion = binding::function<api_version>("api_version");
const binding::FunctionDef kCoreAbiVersion = binding::function<core_abi_version>(
    "core_abi_version",
    "The internal native contract version. The public input surface stays at API 0.4 until a separately "
    "versioned Python surface opts into the typed ABI directly.");
const binding::FunctionDef kCapabilities = binding::function<capabilities>("capabilities");
const binding::FunctionDef kSemanticDescriptor = binding::function<semantic_descriptor>("semantic_descriptor");
const binding::FunctionDef kProductDescriptor = binding::function<product_descriptor>(
    "product_descriptor", "Product ABI metadata, separate from the frozen API 0.4 semantics.");
const binding::FunctionDef kContractRegistryFingerprint =
    binding::function<contract_registry_fingerprint>("contract_registry_fingerprint");
const binding::FunctionDef kEventContractIds = binding::function<event_contract_ids>("event_contract_ids");

}  // namespace corvane::py::surface
