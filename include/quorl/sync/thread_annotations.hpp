// SPDX-License-Identifier: Apache-2.0
/// \file
/// Clang's thread-safety annotations, for the analysis of -Wthread-safety,
/// on your own code as on the library's: which types are capabilities
/// (mutexes), which are scoped holders of one (lock_guard, unique_lock,
/// shared_lock, scoped_lock), what a function acquires, releases, requires or
/// asserts, and which fields a capability guards. Every macro expands to
/// nothing where the compiler lacks the attributes, so annotated code builds
/// everywhere. docs/waits.md shows them in use.
///
/// A predicate given to a condition wait runs under the wait's lock, but the
/// analysis checks the lambda on its own; let it say so:
/// \code
///   cv.wait(lock, [this] { m.assert_held(); return ready; });
/// \endcode
#pragma once

/// The attribute `x` where the compiler has it (Clang), else nothing.
#if defined(__clang__)
#define QUORL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORL_THREAD_ANNOTATION(x)
#endif

/// A type whose objects are capabilities, named `x` in diagnostics ("mutex").
#define QUORL_CAPABILITY(x) QUORL_THREAD_ANNOTATION(capability(x))
/// A type whose objects acquire a capability for a scope (RAII holders).
#define QUORL_SCOPED_CAPABILITY QUORL_THREAD_ANNOTATION(scoped_lockable)
/// A field that may be read or written only while `x` is held.
#define QUORL_GUARDED_BY(x) QUORL_THREAD_ANNOTATION(guarded_by(x))
/// A function that acquires the named capabilities (itself, if none named).
#define QUORL_ACQUIRE(...) QUORL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
/// A function that acquires them when it returns the first argument.
#define QUORL_TRY_ACQUIRE(...) QUORL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
/// A function that releases the named capabilities (itself, if none named).
#define QUORL_RELEASE(...) QUORL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
/// A function whose caller must hold the named capabilities.
#define QUORL_REQUIRES(...) QUORL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
///@{
/// The shared (reader) forms of the four above, for reader-writer locks: a
/// field guarded by one may be read under a shared hold, written only under
/// an exclusive one.
#define QUORL_ACQUIRE_SHARED(...) QUORL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QUORL_TRY_ACQUIRE_SHARED(...) QUORL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define QUORL_RELEASE_SHARED(...) QUORL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QUORL_REQUIRES_SHARED(...) QUORL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
///@}
///@{
/// A function after whose call the named capabilities are held (itself, if
/// none named), checked or not: for code that runs under a lock the analysis
/// cannot see, such as a wait's predicate. mutex::assert_held() and the other
/// mutexes' are the usual ones.
#define QUORL_ASSERT_CAPABILITY(...) QUORL_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))
#define QUORL_ASSERT_SHARED_CAPABILITY(...) QUORL_THREAD_ANNOTATION(assert_shared_capability(__VA_ARGS__))
///@}
/// A function whose caller must not hold them (it acquires them itself).
#define QUORL_EXCLUDES(...) QUORL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// A function the analysis skips: its locking is correct in ways the
/// analysis cannot follow (a lock handed between scopes, moved holders).
#define QUORL_NO_THREAD_SAFETY_ANALYSIS QUORL_THREAD_ANNOTATION(no_thread_safety_analysis)
