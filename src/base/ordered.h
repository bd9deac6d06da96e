#pragma once
// Insertion-ordered maps for diagnostics and export records. Qt's maps sort their keys,
// which breaks every place where the key order of an output is fixed.

#include <optional>

#include <nlohmann/json.hpp>

namespace ordered {

// A JSON value whose objects keep their keys in insertion order.
using OrderedJson = nlohmann::ordered_json;

// The value, or JSON null when there is none.
template <typename T>
OrderedJson value_or_null(const std::optional<T>& value)
{
    if (!value) return nullptr;
    return *value;
}

}  // namespace ordered
