#pragma once
// Insertion-ordered maps for diagnostics and export records. Qt's maps sort their keys,
// which breaks every place where the key order of an output is fixed.

#include <nlohmann/json.hpp>

namespace ordered {

// A JSON value whose objects keep their keys in insertion order.
using OrderedJson = nlohmann::ordered_json;

}  // namespace ordered
