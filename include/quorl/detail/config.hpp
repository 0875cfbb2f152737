// SPDX-License-Identifier: Apache-2.0
// Build configuration shared by every public header: the export macro that
// marks what the shared library makes visible to its callers.
#pragma once

// Symbols are hidden by default (-fvisibility=hidden). QUORL_API marks an
// exported operation, or a class whose type information and virtual table the
// library exports. QUORL_LOCAL keeps a member of an exported class internal.
#if defined(__GNUC__) || defined(__clang__)
#define QUORL_API __attribute__((visibility("default")))
#define QUORL_LOCAL __attribute__((visibility("hidden")))
#else
#define QUORL_API
#define QUORL_LOCAL
#endif
