#pragma once

// Declared records: a result record declares its fields once, in one table, and every writer walks that
// table, so the keys, their order and their conversion are written in one place.
//
// Scalar fields: a constexpr array of `Field<Record>` (key, property name, value), made with
//
//   inline constexpr std::array kStepFields{
//       binding::field<&StepOutcome::equity>("equity"),                         // member
//       binding::field<&Counters::versions, &Versions::mark>("mark_version"),    // nested member
//       binding::field_as<std::int64_t, &StepOutcome::fill_count>("fill_count"), // shown as another type
//       binding::computed<StepOutcome>("fills", [](const StepOutcome& o) { return make_row_lists(o.fills); }),
//   };
//   PyObject* d = binding::fields_dict(kStepFields, outcome);    // or set_fields(dict, kStepFields, outcome)
//
// A field's `property` names the typed getter that shows it (null when only dictionaries carry it);
// `field_properties` (a whole table) and `member_property` make those getters, so a class and its
// `as_dict` read one table. `constant` shows a fixed label or count; `take` hands a vector of a result
// given away to NumPy (a table of `GivenField`, written for a non-const record only).
//
// Column fields: a tuple of columns (engine/run_columns.hpp for a run's columns, `column<&R::member>` for
// others: each with a `name`, a `member` pointing at a std::vector and a constexpr `dtype`) walked into
// NumPy arrays handed over without copying (`hand_over_columns`, `hand_over_into`), into lists for the
// cold dictionaries (`list_columns`, `lists_into`), or, once made, into dictionary entries and getters
// (`set_columns`, `column_properties`). `row_column` gathers a column from a vector of row records.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/binding/array.hpp"
#include "module/binding/classes.hpp"
#include "module/binding/entry.hpp"
#include "module/binding/errors.hpp"
#include "module/binding/to_python.hpp"

namespace corvane::py::binding {

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsSequence = false;
template <class T>
inline constexpr bool kIsSequence<std::vector<T>> = true;
template <class T, std::size_t N>
inline constexpr bool kIsSequence<std::array<T, N>> = true;

}  // namespace detail

// The Python value of a record member (a new reference, or nullptr with the error set): numbers, flags
// and texts as to_python; an owned string as str; a held object as a new reference to it; an empty
// optional as None; a vector or an array as a list of the values of its elements (rows of rows alike).
template <class T>
PyObject* value_of(const T& value) {
  if constexpr (std::is_same_v<T, PyRef>) {
    return Py_NewRef(value.get());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return to_python(std::string_view(value));
  } else if constexpr (detail::kIsOptional<T>) {
    if (!value) Py_RETURN_NONE;
    return value_of(*value);
  } else if constexpr (detail::kIsSequence<T>) {
    return detail::list_of(value, [](const auto& element) { return value_of(element); });
  } else {
    return to_python(value);
  }
}

// One field of a record: its dictionary key, the property that shows it (or null) and its value.
template <class Record>
struct Field {
  const char* key;
  const char* property;
  PyObject* (*value)(const Record&);
};

namespace detail {

// The record a member pointer belongs to.
template <auto Member>
struct RecordOfMember;
template <class Record, class T, T Record::* Member>
struct RecordOfMember<Member> {
  using record = Record;
};

template <auto... Path>
struct PathRoot;
template <auto First, auto... Rest>
struct PathRoot<First, Rest...> {
  using record = typename RecordOfMember<First>::record;
};

template <auto... Path>
using PathRecord = typename PathRoot<Path...>::record;

// The member reached from `record` through the chain of member pointers (const as the record is).
template <auto... Path, class Record>
auto& follow(Record& record) {
  return (record.*....*Path);
}

template <class Shown, auto... Path>
PyObject* path_value(const PathRecord<Path...>& record) {
  if constexpr (std::is_void_v<Shown>) {
    return value_of(follow<Path...>(record));
  } else {
    return value_of(static_cast<Shown>(follow<Path...>(record)));
  }
}

}  // namespace detail

// The field of the member reached through `Path` (one member pointer, or a chain into nested records).
template <auto... Path>
constexpr Field<detail::PathRecord<Path...>> field(const char* key, const char* property = nullptr) {
  return {key, property, &detail::path_value<void, Path...>};
}

// The same, the value cast to `Shown` first (an unsigned count shown as a signed int, a code as a wider int).
template <class Shown, auto... Path>
constexpr Field<detail::PathRecord<Path...>> field_as(const char* key, const char* property = nullptr) {
  return {key, property, &detail::path_value<Shown, Path...>};
}

// A field whose value is always `Value` (a constexpr variable of namespace scope: a label, a count).
template <class Record, const auto& Value>
constexpr Field<Record> constant(const char* key, const char* property = nullptr) {
  return {key, property, [](const Record&) { return value_of(Value); }};
}

// One field of a record given away to its dictionary: read as a Field reads it, or taken (`take`), its
// vector handed over and left empty. A table of them is written for a non-const record only:
//
//   constexpr auto kOutputFields = std::to_array<binding::GivenField<Output>>({
//       binding::take<&Output::codes>("codes"),           // handed to NumPy without copying
//       binding::field<&Output::passed>("passed"),        // read
//   });
//   return binding::fields_dict(kOutputFields, output);  // `output` a non-const local
template <class Record>
struct GivenField {
  const char* key;
  PyObject* (*read)(const Record&) = nullptr;
  PyObject* (*taken)(Record&) = nullptr;

  constexpr GivenField(const char* name, PyObject* (*consume)(Record&)) : key(name), taken(consume) {}
  constexpr GivenField(const Field<Record>& field)  // NOLINT: a read field converts in a braced list
      : key(field.key), read(field.value) {}

  PyObject* value(Record& record) const { return taken != nullptr ? taken(record) : read(record); }
};

// A field that hands the vector reached through `Path` to NumPy without copying, leaving it empty.
// `take_flags` shows one-byte flags as a bool array.
template <auto... Path>
constexpr GivenField<detail::PathRecord<Path...>> take(const char* key) {
  using Record = detail::PathRecord<Path...>;
  return {key, [](Record& record) { return hand_over(std::move(detail::follow<Path...>(record))); }};
}
template <auto... Path>
constexpr GivenField<detail::PathRecord<Path...>> take_flags(const char* key) {
  using Record = detail::PathRecord<Path...>;
  return {key, [](Record& record) { return hand_over_bools(std::move(detail::follow<Path...>(record))); }};
}

// A field whose value is made by `value` (a captureless lambda or a function).
template <class Record>
constexpr Field<Record> computed(const char* key, PyObject* (*value)(const Record&), const char* property = nullptr) {
  return {key, property, value};
}

// Writes every field of `fields` (a table, or a part of one) for `record` into the dictionary being
// built, in table order.
template <class Record>
void set_fields(DictBuilder& dict, std::span<const Field<Record>> fields, const Record& record) {
  for (const Field<Record>& field : fields) dict.set(field.key, field.value(record));
}
template <class Record, std::size_t N>
void set_fields(DictBuilder& dict, const std::array<Field<Record>, N>& fields, const Record& record) {
  set_fields(dict, std::span<const Field<Record>>(fields), record);
}

// The same for a record given away: its taken fields are left empty.
template <class Record, std::size_t N>
void set_fields(DictBuilder& dict, const std::array<GivenField<Record>, N>& fields, Record& record) {
  for (const GivenField<Record>& field : fields) dict.set(field.key, field.value(record));
}

// A new dictionary of every field of `fields` for `record` (a record given away for a table of given
// fields).
template <class Entry, std::size_t N, class Record>
PyObject* fields_dict(const std::array<Entry, N>& fields, Record&& record) {
  DictBuilder dict;
  set_fields(dict, fields, record);
  return dict.finish();
}

// ---- typed getters -------------------------------------------------------------------------------

namespace detail {

template <class Payload, const auto& Fields, std::size_t I, auto... Path>
PyObject* field_getter(const Payload& payload) {
  return Fields[I].value(follow<Path...>(payload));
}

template <class Payload, std::size_t I, auto Arrays>
PyObject* column_getter(const Payload& payload) {
  return Py_NewRef((payload.*Arrays)[I].get());
}

}  // namespace detail

// A read-only property showing the member reached through `Path` from the payload, converted as a
// field would show it.
template <Borrow B, auto... Path>
Member member_property(const char* name) {
  return property<&detail::path_value<void, Path...>, B>(name);
}

// A read-only property showing field I of the table `Fields` for the record `Path` reaches in the payload
// (the payload itself without a path), named by the field's property name or else by its key: the getter
// and the dictionaries read the same table.
template <class Payload, const auto& Fields, std::size_t I, Borrow B, auto... Path>
Member field_property() {
  const char* name = Fields[I].property != nullptr ? Fields[I].property : Fields[I].key;
  return property<&detail::field_getter<Payload, Fields, I, Path...>, B>(name);
}

// A read-only property showing the array made of column I of `Table` (held in the payload's
// ColumnArrays `Arrays`, the same object on every read), named by the column's key.
template <class Payload, const auto& Table, std::size_t I, Borrow B, auto Arrays>
Member column_property() {
  return property<&detail::column_getter<Payload, I, Arrays>, B>(std::get<I>(Table).name);
}

// The properties of every field of the table `Fields` for the record `Path` reaches in the payload, in
// the order `Order` gives (the table's indices, each once), as one group of the class table.
template <class Payload, const auto& Fields, const auto& Order, Borrow B, auto... Path>
Member field_properties_in() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return members({field_property<Payload, Fields, Order[I], B, Path...>()...});
  }(std::make_index_sequence<std::size(Order)>{});
}

namespace detail {

template <std::size_t N>
constexpr std::array<std::size_t, N> table_order() {
  std::array<std::size_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  return order;
}
template <const auto& Fields>
inline constexpr auto kTableOrder = table_order<std::size(Fields)>();

}  // namespace detail

// The same in table order.
template <class Payload, const auto& Fields, Borrow B, auto... Path>
Member field_properties() {
  return field_properties_in<Payload, Fields, detail::kTableOrder<Fields>, B, Path...>();
}

// ---- columns -------------------------------------------------------------------------------------

// The arrays (or lists) made of the columns of one table, in table order.
template <std::size_t N>
using ColumnArrays = std::array<PyRef, N>;

// What a column's elements become in NumPy: their own dtype, or bool for flags kept one byte each.
enum class ColumnKind : std::uint8_t { values = 0, boolean = 1 };

// A column of a record outside the run tables (engine/run_columns.hpp declares those): its key and its
// member vector; walked like the run columns.
template <class Record, class Element, ColumnKind Kind = ColumnKind::values>
struct Column {
  static constexpr ColumnKind dtype = Kind;
  const char* name;
  std::vector<Element> Record::* member;
};

template <auto Member, ColumnKind Kind = ColumnKind::values>
constexpr auto column(const char* key) {
  using Record = typename detail::RecordOfMember<Member>::record;
  using Element = typename std::remove_cvref_t<decltype(std::declval<Record>().*Member)>::value_type;
  return Column<Record, Element, Kind>{key, Member};
}

template <class Table>
inline constexpr std::size_t kColumnCount = std::tuple_size_v<std::remove_cvref_t<Table>>;

namespace detail {

template <class Column>
inline constexpr bool kFlagColumn = Column::dtype == std::remove_cvref_t<decltype(Column::dtype)>::boolean;

// A vector as a NumPy array of the column's dtype, without copying; the vector is consumed.
template <class Column, class Element>
PyObject* hand_over_as_column(std::vector<Element>&& values) {
  if constexpr (kFlagColumn<Column>) {
    return hand_over_bools(std::move(values));
  } else {
    return hand_over(std::move(values));
  }
}

// The column's vector of `record`, handed over and so consumed.
template <class Column, class Record>
PyObject* hand_over_column(const Column& column, Record& record) {
  return hand_over_as_column<Column>(std::move(record.*column.member));
}

template <class Table, class Make>
auto make_columns(const Table& table, Make make) {
  return std::apply(
      [&](const auto&... column) { return ColumnArrays<sizeof...(column)>{PyRef::steal(make(column))...}; }, table);
}

template <std::size_t N>
void check_columns(const ColumnArrays<N>& arrays, const char* context) {
  for (const PyRef& array : arrays) {
    if (array.get() == nullptr) fail_internal_from_python(context);
  }
}

}  // namespace detail

// Every column of `table` handed over to NumPy without copying: the record's vectors are consumed. An
// array that cannot be made is an internal failure.
template <class Table, class Record>
ColumnArrays<kColumnCount<Table>> hand_over_columns(const Table& table, Record& record) {
  auto arrays =
      detail::make_columns(table, [&](const auto& column) { return detail::hand_over_column(column, record); });
  detail::check_columns(arrays, "typed output array");
  return arrays;
}

// Every column of `table` copied into a new list, for the cold dictionaries. A list that cannot be made
// is an internal failure.
template <class Table, class Record>
ColumnArrays<kColumnCount<Table>> list_columns(const Table& table, const Record& record) {
  auto lists = detail::make_columns(table, [&](const auto& column) { return make_list(record.*column.member); });
  detail::check_columns(lists, "legacy result list");
  return lists;
}

// Sets the made columns under the keys of `table`.
template <class Table, std::size_t N>
void set_columns(DictBuilder& dict, const Table& table, const ColumnArrays<N>& arrays) {
  static_assert(kColumnCount<Table> == N);
  std::size_t index = 0;
  std::apply([&](const auto&... column) { ((dict.set(column.name, Py_NewRef(arrays[index++].get()))), ...); }, table);
}

// Hands every column of the record straight to NumPy under its key, without copying (the vectors are
// consumed). An array that cannot be made is an internal failure naming `failure_context` when one is
// given; without one it discards the dictionary being built like any failed item.
template <class Table, class Record>
void hand_over_into(DictBuilder& dict, const Table& table, Record& record, const char* failure_context = nullptr) {
  std::apply(
      [&](const auto&... column) {
        (
            [&] {
              PyObject* array = detail::hand_over_column(column, record);
              if (array == nullptr && failure_context != nullptr) fail_internal_from_python(failure_context);
              dict.set(column.name, array);
            }(),
            ...);
      },
      table);
}

// Hands a copy of every column of the record to NumPy under its key: the record keeps its vectors, so
// every call gives fresh arrays. A copy that cannot be handed over is an internal failure naming
// `failure_context`.
template <class Table, class Record>
void hand_over_copies_into(DictBuilder& dict, const Table& table, const Record& record, const char* failure_context) {
  std::apply(
      [&](const auto&... column) {
        (
            [&] {
              auto copy = record.*column.member;
              PyObject* array = detail::hand_over_as_column<std::remove_cvref_t<decltype(column)>>(std::move(copy));
              if (array == nullptr) fail_internal_from_python(failure_context);
              dict.set(column.name, array);
            }(),
            ...);
      },
      table);
}

// The bytes the columns of `table` hold in `record` (their lengths times their element sizes), saturating.
template <class Table, class Record>
std::uint64_t column_bytes(const Table& table, const Record& record) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  std::uint64_t total = 0;
  std::apply(
      [&](const auto&... column) {
        (
            [&] {
              const auto& values = record.*column.member;
              constexpr std::uint64_t size = sizeof(typename std::remove_cvref_t<decltype(values)>::value_type);
              const std::uint64_t length = values.size();
              const std::uint64_t bytes = length > kMax / size ? kMax : length * size;
              total = bytes > kMax - total ? kMax : total + bytes;
            }(),
            ...);
      },
      table);
  return total;
}

// The properties of every column of `Table`, as column_property makes them, in table order.
template <class Payload, const auto& Table, Borrow B, auto Arrays>
Member column_properties() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return members({column_property<Payload, Table, I, B, Arrays>()...});
  }(std::make_index_sequence<kColumnCount<decltype(Table)>>{});
}

// ---- columns gathered from rows ------------------------------------------------------------------

// One value of every row of a vector of row records, gathered into a column of `Element` and handed
// over to NumPy: a member converted as it is gathered (`row_column`) or a value made from the row
// (`row_value`, e.g. an optional with its stand-in).
template <class Row, class Element, ColumnKind Kind = ColumnKind::values>
struct RowColumn {
  using element_type = Element;
  static constexpr ColumnKind dtype = Kind;
  const char* name;
  Element (*value)(const Row&);
};

template <auto Member, class Element, ColumnKind Kind = ColumnKind::values>
constexpr auto row_column(const char* key) {
  using Row = typename detail::RecordOfMember<Member>::record;
  return RowColumn<Row, Element, Kind>{key, [](const Row& row) { return static_cast<Element>(row.*Member); }};
}

template <class Row, class Element, ColumnKind Kind = ColumnKind::values>
constexpr RowColumn<Row, Element, Kind> row_value(const char* key, Element (*value)(const Row&)) {
  return {key, value};
}

// Gathers every column of `table` from `rows` and hands it to NumPy under its key.
template <class Table, class Row>
void gather_into(DictBuilder& dict, const Table& table, std::span<const Row> rows) {
  std::apply(
      [&](const auto&... column) {
        (
            [&] {
              using Element = typename std::remove_cvref_t<decltype(column)>::element_type;
              std::vector<Element> values;
              values.reserve(rows.size());
              for (const Row& row : rows) values.push_back(column.value(row));
              dict.set(column.name,
                       detail::hand_over_as_column<std::remove_cvref_t<decltype(column)>>(std::move(values)));
            }(),
            ...);
      },
      table);
}

// Copies every column of the record into a list under its key.
template <class Table, class Record>
void lists_into(DictBuilder& dict, const Table& table, const Record& record) {
  std::apply([&](const auto&... column) { (dict.set(column.name, make_list(record.*column.member)), ...); }, table);
}

}  // namespace corvane::py::binding
