// SPDX-License-Identifier: Apache-2.0
// The interposed platform calls and the replacement operator new of the
// fault tests. State is constant-initialised atomics only: the platform
// calls run before static constructors and on every thread.
#include "support/interpose.hpp"

#include <dlfcn.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "support/sanitizer.hpp"

// Sanitizer runtimes intercept some of these calls themselves; when one is
// linked in, its interceptor is what the real call must go through, or the
// sanitizer would not see the thread or the lock.
extern "C" {
// Weak references that nothing defines resolve to a null address instead of failing the link. That
// lets forward_target test at run time whether a sanitizer supplies the function, simply by
// comparing the address it is given with null.
int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));
int __interceptor_pthread_mutex_init(pthread_mutex_t*, const pthread_mutexattr_t*) __attribute__((weak));
int __interceptor_pthread_mutex_lock(pthread_mutex_t*) __attribute__((weak));
int __interceptor_pthread_mutex_trylock(pthread_mutex_t*) __attribute__((weak));
int __interceptor_pthread_mutex_destroy(pthread_mutex_t*) __attribute__((weak));
int __interceptor_pthread_key_create(pthread_key_t*, void (*)(void*)) __attribute__((weak));
int __interceptor_pthread_attr_getdetachstate(const pthread_attr_t*, int*) __attribute__((weak));
int __interceptor_nanosleep(const timespec*, timespec*) __attribute__((weak));
int __interceptor_eventfd(unsigned, int) __attribute__((weak));
int __interceptor_ppoll(pollfd*, nfds_t, const timespec*, const sigset_t*) __attribute__((weak));
ssize_t __interceptor_preadv2(int, const iovec*, int, off_t, int) __attribute__((weak));
int __interceptor_accept4(int, sockaddr*, socklen_t*, int) __attribute__((weak));
}

// ThreadSanitizer's runtime owns operator new and the mutex and key calls,
// which it uses itself before and while it starts: under it the interposer
// replaces only thread creation, the attribute read, syscall and nanosleep
// (the tests that fail the others do not run there; QUORL_TEST_UNDER_TSAN
// from support/sanitizer.hpp).

namespace faults {
namespace {

// One armed fault. The plain fields are written before `armed` is set
// (release) and read after it was seen set (acquire).
struct slot {
  std::atomic<bool> armed{false};
  // Outlives the disarming of the fault, so a test can still ask after the failure; the next arm()
  // for the kind clears it.
  std::atomic<bool> fired{false};
  // Starts at the plan's nth and drops by one per matching call. It goes to zero and below while a
  // run of failures is under way, so it is not a count of calls left.
  std::atomic<int> remaining{0};
  std::atomic<int> seen{0};
  int error = 0;
  // Compared by address and not dereferenced here, so it may name an object that is not yet
  // constructed.
  const void* object = nullptr;
  bool calling_thread_only = false;
  bool after_real_call = false;
  int times = 1;
  // The thread that called arm(), consulted only when calling_thread_only is set.
  pthread_t thread{};
};

// Indexed by the value of the enumerator, with call::count as the length, so a new kind has to be
// added before count in the enum.
slot slots[static_cast<int>(call::count)];
std::atomic<long> calls_total[static_cast<int>(call::count)];
std::atomic<observer> observers[static_cast<int>(call::count)];
std::atomic<long> platform_total{0};

std::atomic<const void*> destroy_watched{nullptr};
std::atomic<int> destroy_calls{0};

std::atomic<bool> allocation_armed{false};
std::atomic<bool> allocation_fired{false};
std::atomic<long> allocation_remaining{0};
std::atomic<long> allocation_seen{0};
// A plain variable under the same protocol as the slots: fail_allocation writes it before the
// release store to allocation_armed, and allocation_should_fail reads it after the acquire load.
pthread_t allocation_thread{};
std::atomic<long> allocation_total{0};

slot& slot_of(call which) { return slots[static_cast<int>(which)]; }

// Counts a matching call; true when this one is to fail.
bool should_fail(call which, const void* object) {
  slot& s = slot_of(which);
  if (!s.armed.load(std::memory_order_acquire)) return false;
  // Calls on another object, or below from another thread, leave before the counters are touched,
  // so they do not use up nth.
  if (s.object != nullptr && s.object != object) return false;
  if (s.calling_thread_only && !pthread_equal(pthread_self(), s.thread)) return false;
  s.seen.fetch_add(1, std::memory_order_relaxed);
  // Counts down nth, ..., 2 for the calls let through, then 1, 0, -1, ...
  // for the failing ones; the last of `times` disarms.
  const int failure = 1 - s.remaining.fetch_sub(1, std::memory_order_acq_rel);
  // With nth 3 and times 2, fetch_sub yields 3, 2, 1, 0 and failure becomes -2, -1, 0, 1: two
  // calls pass, the third and fourth fail, and the fourth disarms the slot because failure equals
  // times - 1.
  if (failure < 0) return false;
  if (s.times != until_disarmed) {
    // Reached when several threads pass the armed check before the last failure clears it. The
    // surplus calls go through, so no more than `times` calls fail.
    if (failure >= s.times) return false;
    if (failure == s.times - 1) s.armed.store(false, std::memory_order_release);
  }
  // Set before the failing call returns, so the caller that receives the error already finds
  // fired() true.
  s.fired.store(true, std::memory_order_release);
  platform_total.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Whether a call on `object` would be counted by should_fail now, without
// counting it.
[[maybe_unused]] bool would_count(call which, const void* object) {
  // Applies the filters of should_fail but leaves seen and remaining alone. It does not look at
  // remaining, so it is also true for a call that nth would still let through.
  const slot& s = slot_of(which);
  if (!s.armed.load(std::memory_order_acquire)) return false;
  if (s.object != nullptr && s.object != object) return false;
  return !s.calling_thread_only || pthread_equal(pthread_self(), s.thread);
}

// Counts a call and shows it to the observer of its kind.
void note(call which, const void* first, const void* second) {
  // Relaxed is enough, since the total is only a number and no other data is published through it.
  calls_total[static_cast<int>(which)].fetch_add(1, std::memory_order_relaxed);
  // The pointer is loaded once into a local, so observe(which, nullptr) on another thread cannot
  // turn it null between the test and the call. An observer already picked up may still run after
  // that. An observer that makes a call of its own kind re-enters this function.
  if (const observer o = observers[static_cast<int>(which)].load(std::memory_order_acquire)) o(first, second);
}

// The next definition of `name` after this executable: the C library's.
template <class Function>
Function next_definition(const char* name, const char* version) {
  // RTLD_NEXT starts the search after the object that holds this code. A default lookup could find
  // the interposed definition itself, and forwarding to it would recurse without end.
  void* const found = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name);
  // Without a real function there is nothing to forward to, and no error value the interposed call
  // could return would say so.
  if (found == nullptr) std::abort();
  return reinterpret_cast<Function>(found);
}

// The function to forward to: a sanitizer's interceptor when linked in,
// otherwise the C library's definition (looked up once).
template <class Function>
Function forward_target(Function interceptor, std::atomic<Function>& cache, const char* name,
                        const char* version = nullptr) {
  // A linked interceptor wins over the cache, which stays empty in that case.
  if (interceptor != nullptr) return interceptor;
  Function f = cache.load(std::memory_order_acquire);
  // Threads racing through the first call may each do the lookup, but they store the same address,
  // so the duplicate work is harmless. A lock here would itself come back through the interposed
  // pthread_mutex_lock wherever that is defined.
  if (f == nullptr) {
    f = next_definition<Function>(name, version);
    cache.store(f, std::memory_order_release);
  }
  return f;
}

// Decides whether this allocation is the one to fail. Only the arming thread counts, so
// allocations elsewhere cannot shift nth. With nth 2 the first fetch_sub returns 2 and passes, the
// second returns 1 and fails. The failure disarms at once, so the code that handles the bad_alloc
// can allocate again.
[[maybe_unused]] bool allocation_should_fail() {
  if (!allocation_armed.load(std::memory_order_acquire)) return false;
  if (!pthread_equal(pthread_self(), allocation_thread)) return false;
  allocation_seen.fetch_add(1, std::memory_order_relaxed);
  if (allocation_remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  allocation_armed.store(false, std::memory_order_release);
  allocation_fired.store(true, std::memory_order_release);
  allocation_total.fetch_add(1, std::memory_order_relaxed);
  return true;
}

[[maybe_unused]] void* allocate(std::size_t size) {
  if (allocation_should_fail()) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhausted memory here, while operator new
  // must return a non-null pointer for size zero.
  void* const p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

[[maybe_unused]] void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  if (allocation_should_fail()) throw std::bad_alloc();
  const std::size_t align = static_cast<std::size_t>(alignment);
  // aligned_alloc is specified for sizes that are a multiple of the alignment, so the size is
  // rounded up: 70 bytes at alignment 64 give 133 / 64 * 64 = 128. Size 0 rounds to 0, and the
  // next line then asks for one whole alignment unit.
  const std::size_t rounded = (size + align - 1) / align * align;
  void* const p = std::aligned_alloc(align, rounded == 0 ? align : rounded);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void arm(call which, const plan& p) {
  slot& s = slot_of(which);
  // Disarming comes first so that calls arriving during the rewrite turn back at the armed check
  // instead of matching a mixture of old and new settings.
  s.armed.store(false, std::memory_order_release);
  s.error = p.error;
  s.object = p.object;
  s.calling_thread_only = p.calling_thread_only;
  s.after_real_call = p.after_real_call;
  s.times = p.times;
  s.thread = pthread_self();
  s.seen.store(0, std::memory_order_relaxed);
  s.remaining.store(p.nth, std::memory_order_relaxed);
  s.fired.store(false, std::memory_order_relaxed);
  // Has to stay last: this release store is what makes the fields and counters above visible to a
  // thread that sees the slot armed.
  s.armed.store(true, std::memory_order_release);
}

// Clears only the flag. fired() and matching_calls() keep answering for the fault that was armed
// last.
void disarm(call which) { slot_of(which).armed.store(false, std::memory_order_release); }

void disarm_all() {
  for (slot& s : slots) s.armed.store(false, std::memory_order_release);
}

bool fired(call which) { return slot_of(which).fired.load(std::memory_order_acquire); }

int matching_calls(call which) { return slot_of(which).seen.load(std::memory_order_relaxed); }

long calls_seen(call which) { return calls_total[static_cast<int>(which)].load(std::memory_order_relaxed); }

// Each kind holds one observer, so a new one replaces the previous one. The release store pairs
// with the acquire load in note().
void observe(call which, observer o) {
  observers[static_cast<int>(which)].store(o, std::memory_order_release);
}

void watch_mutex_destroy(const void* object) {
  // The count is reset before the new address is published, so a destroy that matches the new
  // object is not wiped out by the reset.
  destroy_calls.store(0, std::memory_order_relaxed);
  destroy_watched.store(object, std::memory_order_release);
}

int mutex_destroy_calls() { return destroy_calls.load(std::memory_order_relaxed); }

// Follows the order of arm(): disarm, write the thread and counters, then publish with the release
// store. The calling thread is the one whose allocations will be counted.
void fail_allocation(long nth) {
  allocation_armed.store(false, std::memory_order_release);
  allocation_thread = pthread_self();
  allocation_seen.store(0, std::memory_order_relaxed);
  allocation_remaining.store(nth, std::memory_order_relaxed);
  allocation_fired.store(false, std::memory_order_relaxed);
  allocation_armed.store(true, std::memory_order_release);
}

bool disarm_allocation() {
  // Harmless when the failure has already happened, since the injection disarmed it too.
  // sweep_allocations calls this before its check, so allocations made by the check cannot be the
  // ones that fail.
  allocation_armed.store(false, std::memory_order_release);
  return allocation_fired.load(std::memory_order_acquire);
}

// Counts only while armed, so after an injected failure it stands at nth, the failing allocation
// included.
long allocations_seen() { return allocation_seen.load(std::memory_order_relaxed); }

long platform_faults_injected() { return platform_total.load(std::memory_order_relaxed); }
long allocation_faults_injected() { return allocation_total.load(std::memory_order_relaxed); }

}  // namespace faults

using faults::call;

namespace {

// Runs the real call, or fails it as armed.
template <class Real>
int perform(call which, const void* object, Real real, const void* second = nullptr) {
  // Noted before the decision to fail, so calls_seen and the observer cover failed calls as well.
  // Only nanosleep passes `second`; observers of the other kinds receive null there.
  faults::note(which, object, second);
  if (!faults::should_fail(which, object)) return real();
  // should_fail may just have disarmed the slot, but disarming leaves the plain fields in place,
  // so error and after_real_call still belong to this fault.
  const faults::slot& s = faults::slot_of(which);
  // The return value of the real call is dropped and the armed error is reported in its place,
  // though its side effects have taken place.
  if (s.after_real_call) real();
  return s.error;
}

using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using mutex_init_fn = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);
using mutex_fn = int (*)(pthread_mutex_t*);
using syscall_fn = long (*)(long, ...);
using key_create_fn = int (*)(pthread_key_t*, void (*)(void*));
using get_detach_state_fn = int (*)(const pthread_attr_t*, int*);
using nanosleep_fn = int (*)(const timespec*, timespec*);

std::atomic<create_fn> real_create{nullptr};
// Marked maybe_unused, like several below, because the functions that use them are compiled out
// under ThreadSanitizer.
[[maybe_unused]] std::atomic<mutex_init_fn> real_mutex_init{nullptr};
[[maybe_unused]] std::atomic<mutex_fn> real_mutex_lock{nullptr};
[[maybe_unused]] std::atomic<mutex_fn> real_mutex_trylock{nullptr};
[[maybe_unused]] std::atomic<mutex_fn> real_mutex_destroy{nullptr};
std::atomic<syscall_fn> real_syscall{nullptr};
[[maybe_unused]] std::atomic<key_create_fn> real_key_create{nullptr};
std::atomic<get_detach_state_fn> real_get_detach_state{nullptr};
std::atomic<nanosleep_fn> real_nanosleep{nullptr};

using eventfd_fn = int (*)(unsigned, int);
using ppoll_fn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
using preadv2_fn = ssize_t (*)(int, const iovec*, int, off_t, int);
using accept4_fn = int (*)(int, sockaddr*, socklen_t*, int);
std::atomic<eventfd_fn> real_eventfd{nullptr};
std::atomic<ppoll_fn> real_ppoll{nullptr};
std::atomic<preadv2_fn> real_preadv2{nullptr};
std::atomic<accept4_fn> real_accept4{nullptr};

// The number serves only as an identity to compare with a plan's object. Descriptor 0 becomes a
// null pointer, which in a plan stands for any object, so a fault cannot be narrowed to descriptor
// 0.
const void* as_object(int fd) { return reinterpret_cast<const void*>(static_cast<std::intptr_t>(fd)); }

// Runs a call that reports failure as -1 and errno, or fails it as armed.
template <class Real>
auto perform_errno(call which, const void* object, Real real) -> decltype(real()) {
  // perform() carries only an int error, so the real result travels through this captured variable
  // at its full width. A preadv2 of 70000 bytes makes the lambda return 0 and leaves 70000 here; a
  // failure makes it return errno, and the caller gets -1.
  decltype(real()) result = -1;
  const int error = perform(which, object, [&] {
    result = real();
    return result < 0 ? errno : 0;
  });
  if (error == 0) return result;
  errno = error;
  return -1;
}

}  // namespace

extern "C" {

// Reports failure through the return value, not errno, so the armed error is passed straight back.
// An injected failure starts no thread and leaves *thread unwritten. The exception specifier
// follows the system header's declaration, as for the other definitions here.
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) __THROWNL {
  return perform(call::pthread_create, thread, [&] {
    return faults::forward_target<create_fn>(&__interceptor_pthread_create, real_create, "pthread_create")(
        thread, attributes, start, argument);
  });
}

#if !QUORL_TEST_UNDER_TSAN
// An injected failure skips the real call, so the mutex stays uninitialised and must not be locked
// or destroyed by the caller.
int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes) __THROW {
  return perform(call::pthread_mutex_init, mutex, [&] {
    return faults::forward_target<mutex_init_fn>(&__interceptor_pthread_mutex_init, real_mutex_init,
                                                 "pthread_mutex_init")(mutex, attributes);
  });
}

// An injected failure returns without taking the mutex, so the caller does not own it and must not
// unlock it.
int pthread_mutex_lock(pthread_mutex_t* mutex) __THROWNL {
  return perform(call::pthread_mutex_lock, mutex, [&] {
    return faults::forward_target<mutex_fn>(&__interceptor_pthread_mutex_lock, real_mutex_lock,
                                            "pthread_mutex_lock")(mutex);
  });
}

// The library's locks try once before they block: while pthread_mutex_lock
// is armed for a mutex, a try on it finds it busy, so the lock that follows
// reaches the armed call.
int pthread_mutex_trylock(pthread_mutex_t* mutex) __THROWNL {
  // would_count leaves the countdown untouched, so the blocking lock that follows is still the
  // call that nth counts. With nth above 1, tries are reported busy for the earlier locks too.
  if (faults::would_count(call::pthread_mutex_lock, mutex)) return EBUSY;
  return faults::forward_target<mutex_fn>(&__interceptor_pthread_mutex_trylock, real_mutex_trylock,
                                          "pthread_mutex_trylock")(mutex);
}

int pthread_mutex_destroy(pthread_mutex_t* mutex) __THROW {
  // There is no call kind for destroy, so this goes past note() and perform(): it counts the
  // watched address and then always forwards.
  if (faults::destroy_watched.load(std::memory_order_acquire) == mutex) {
    faults::destroy_calls.fetch_add(1, std::memory_order_relaxed);
  }
  return faults::forward_target<mutex_fn>(&__interceptor_pthread_mutex_destroy, real_mutex_destroy,
                                          "pthread_mutex_destroy")(mutex);
}

#endif  // !QUORL_TEST_UNDER_TSAN

// Every call passes six arguments on: the kernel ignores those a call lacks.
// Only the futex waits can fail; a failure is -1 with errno set.
long syscall(long number, ...) __THROW {
  va_list list;
  va_start(list, number);
  // For SYS_futex, a[0] is the address of the futex word and a[1] is the operation combined with
  // its flags.
  long a[6];
  for (long& x : a) x = va_arg(list, long);
  va_end(list);
  auto real = [&] {
    return faults::forward_target<syscall_fn>(nullptr, real_syscall, "syscall")(number, a[0], a[1], a[2],
                                                                                a[3], a[4], a[5]);
  };
  // The mask removes the private and realtime-clock flags, so process-private and shared wakes are
  // recognised alike. A wake is only noted here; it is forwarded by the return below.
  if (number == SYS_futex &&
      ((a[1] & FUTEX_CMD_MASK) == FUTEX_WAKE || (a[1] & FUTEX_CMD_MASK) == FUTEX_WAKE_BITSET)) {
    faults::note(call::futex_wake, reinterpret_cast<const void*>(a[0]), nullptr);
  }
  // Everything but the bitset wait leaves here, a plain FUTEX_WAIT included, with the result and
  // errno of the real call untouched.
  if (number != SYS_futex || (a[1] & FUTEX_CMD_MASK) != FUTEX_WAIT_BITSET) return real();
  // Starting at 0 matters for an armed error of 0: the real wait is skipped and the caller sees a
  // return of 0, as if it had been woken.
  long result = 0;
  const int error = perform(call::futex_wait, reinterpret_cast<const void*>(a[0]), [&] {
    result = real();
    // A wait returns 0 when woken and -1 otherwise. A timeout thus comes out of perform() as
    // ETIMEDOUT and is turned back into -1 with errno below.
    return result == 0 ? 0 : errno;
  });
  if (error == 0) return result;
  errno = error;
  return -1;
}

#if !QUORL_TEST_UNDER_TSAN
// The object to match is the address of the key variable, not the key's value, which does not
// exist before the call succeeds. An injected failure creates no key.
int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) __THROW {
  return perform(call::pthread_key_create, key, [&] {
    return faults::forward_target<key_create_fn>(&__interceptor_pthread_key_create, real_key_create,
                                                 "pthread_key_create")(key, destructor);
  });
}

#endif  // !QUORL_TEST_UNDER_TSAN

int pthread_attr_getdetachstate(const pthread_attr_t* attributes, int* state) __THROW {
  return perform(call::pthread_attr_getdetachstate, attributes, [&] {
    return faults::forward_target<get_detach_state_fn>(&__interceptor_pthread_attr_getdetachstate,
                                                       real_get_detach_state,
                                                       "pthread_attr_getdetachstate")(attributes, state);
  });
}

// A failure is reported as nanosleep reports one: -1 and errno. Error 0
// returns 0 at once, a sleep that pretends.
int nanosleep(const timespec* request, timespec* remaining) {
  int real_errno = 0;
  // Not routed through perform_errno, whose result starts at -1 and would be returned as -1 for an
  // armed error of 0. An injected failure without the real call leaves *remaining unwritten.
  const int error = perform(
      call::nanosleep, request,
      [&] {
        const int slept = faults::forward_target<nanosleep_fn>(&__interceptor_nanosleep, real_nanosleep,
                                                               "nanosleep")(request, remaining);
        real_errno = slept == 0 ? 0 : errno;
        return real_errno;
      },
      remaining);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

int eventfd(unsigned initial, int flags) __THROW {
  // No descriptor exists yet, so the object is null. A plan that names an object therefore matches
  // no eventfd call.
  return perform_errno(call::eventfd, nullptr, [&] {
    return faults::forward_target<eventfd_fn>(&__interceptor_eventfd, real_eventfd, "eventfd")(initial,
                                                                                               flags);
  });
}

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  // Matches on the address of the array, so a fault can be narrowed only when the caller's array
  // address is known. An injected failure leaves every revents field as it was.
  return perform_errno(call::ppoll, fds, [&] {
    return faults::forward_target<ppoll_fn>(&__interceptor_ppoll, real_ppoll, "ppoll")(fds, count, timeout,
                                                                                       mask);
  });
}

ssize_t preadv2(int fd, const iovec* vectors, int count, off_t offset, int flags) {
  return perform_errno(call::preadv2, as_object(fd), [&] {
    return faults::forward_target<preadv2_fn>(&__interceptor_preadv2, real_preadv2, "preadv2")(
        fd, vectors, count, offset, flags);
  });
}

int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  // The object is the listening descriptor. An injected failure does not reach the kernel, so a
  // pending connection stays queued for a later accept.
  return perform_errno(call::accept4, as_object(fd), [&] {
    return faults::forward_target<accept4_fn>(&__interceptor_accept4, real_accept4, "accept4")(fd, address,
                                                                                               length, flags);
  });
}

}  // extern "C"

#if !QUORL_TEST_UNDER_TSAN
// The replacement allocation functions: every form of operator new goes
// through the same counter, every form of operator delete frees.
void* operator new(std::size_t size) { return faults::allocate(size); }
void* operator new[](std::size_t size) { return faults::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return faults::allocate(size);
  } catch (...) {
    // An injected bad_alloc becomes the null that a nothrow caller expects. Under
    // sweep_allocations the operation must then throw bad_alloc itself, or the sweep sees an
    // injected fault without a failure and throws logic_error.
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return faults::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
// Chosen by the compiler for types aligned more strictly than plain operator new guarantees. It
// shares the countdown with the unaligned forms, so nth counts both in the order they occur.
void* operator new(std::size_t size, std::align_val_t alignment) {
  return faults::allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return faults::allocate_aligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return faults::allocate_aligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return faults::allocate_aligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
// free() accepts memory from malloc and from aligned_alloc, and ignores null, so every form of
// delete can share this body and disregard its size and alignment arguments. The set has to stay
// complete, because the blocks come from the replaced operator new above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms of delete are called by a nothrow new expression whose constructor throws, to
// release the storage it had obtained.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif  // !QUORL_TEST_UNDER_TSAN
