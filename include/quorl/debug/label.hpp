// SPDX-License-Identifier: Apache-2.0
/// \file
/// Labels for objects, shown by the thread dump beside a wait on them
/// ("accounts lock" instead of an address). A side table keyed by address:
/// labelling costs the waits nothing, and an object needs no field for it.
///
/// A label stays until removed or replaced: remove it before the object's
/// memory is used for another object. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "quorl/detail/config.hpp"

namespace quorl {
namespace debug {

/// Labels `object` with `text` (a copy), replacing its label; an empty text
/// removes it. Throws std::bad_alloc; then nothing changed.
QUORL_API void label(const void* object, std::string_view text);
/// The label of `object`, or empty.
QUORL_API std::string label_of(const void* object);

}  // namespace debug
}  // namespace quorl
