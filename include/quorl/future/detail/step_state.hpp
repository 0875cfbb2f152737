// SPDX-License-Identifier: Apache-2.0
// step_state: the state of a result produced by one step of code the library
// runs itself (an async function, a continuation), and the cancel hook that
// reaches that step. A step passes through three phases, under guard_mutex:
// waiting (not started), running (on a known thread), finished (its outcome
// is being stored). A cancel while waiting stores thread_interrupted, and the
// step never runs; while running it interrupts the thread running the step;
// once finished it does nothing. `upstream`, when set, is the state whose
// producer a cancel reaches further: the parent of a continuation not yet
// started, or the future a continuation returned.
//
// Lock order: this state's guard_mutex, then the running thread's
// state_mutex. Upstream states are cancelled with no lock of this one held.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "quorl/detail/address_of.hpp"
#include "quorl/exception/detail/forced_unwind.hpp"
#include "quorl/future/detail/continuation.hpp"
#include "quorl/future/detail/shared_state.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/system/exceptions.hpp"

namespace quorl {
namespace detail {

// The outcome of a step, kept until the step has ended: what `fn()` returned
// (a value, a reference or nothing) or the exception that left it.
template <class T>
class step_outcome {
 public:
  // A forced unwind (pthread_exit, cancellation) passes through.
  template <class Fn>
  void capture(Fn&& fn) {
    exception_detail::run_catching(
        [&] {
          if constexpr (std::is_void<T>::value) {
            std::forward<Fn>(fn)();
          } else if constexpr (std::is_reference<T>::value) {
            stored = detail::address_of(std::forward<Fn>(fn)());
          } else {
            stored.emplace(std::forward<Fn>(fn)());
          }
        },
        [this] { error = std::current_exception(); }, nullptr);
  }
  // The captured result, moved out; rethrows the captured exception.
  T take() {
    if (error) std::rethrow_exception(error);
    if constexpr (std::is_reference<T>::value) {
      return *stored;
    } else if constexpr (!std::is_void<T>::value) {
      // A member call, not operator*: no lookup in T's associated classes,
      // which may have incomplete template arguments.
      return std::move(stored).value();
    }
  }

 private:
  struct nothing {};
  using stored_type = std::conditional_t<
      std::is_void<T>::value, nothing,
      std::conditional_t<std::is_reference<T>::value, std::remove_reference_t<T>*, std::optional<T>>>;

  std::exception_ptr error;
  stored_type stored{};
};

template <class R>
class step_state : public shared_state<R>, public cancel_hook {
 public:
  // `further`, when not null, is the state a cancel reaches before the step
  // starts (a continuation's parent).
  explicit step_state(future_state_core* further = nullptr) noexcept : upstream(further) {}

  // Makes the cancel of this state's future reach the step. REQUIRES: the
  // future is not handed out yet.
  void install_cancel_hook() noexcept { this->set_cancel_hook(this); }

  // Called by future_state_core::cancel with guard_mutex held through
  // `lock`, which the hook's interface cannot name to the analysis.
  bool request_cancel(unique_lock<mutex>& lock) override QUORL_NO_THREAD_SAFETY_ANALYSIS {
    future_state_core* const further = upstream;
    switch (current) {
      case phase::waiting:
        this->fail_locked(lock, std::make_exception_ptr(thread_interrupted()));
        if (further != nullptr) further->cancel();
        return true;
      case phase::running: {
        shared_ptr<thread_data_base> callbacks_due;
        const bool made = running.interrupt(callbacks_due);
        lock.unlock();
        if (callbacks_due) callbacks_due->call_interruption_callbacks();
        return made;
      }
      case phase::finished:
        break;
    }
    lock.unlock();
    return further != nullptr && further->cancel();
  }

 protected:
  // Runs `fn` as the step, its outcome kept in `out`; false (and `fn` not
  // called) when a cancel came first. The step's outcome is stored by the
  // caller afterwards, once no cancel can reach the running thread. A
  // forced unwind passes through, with the step ended.
  template <class T, class Fn>
  bool run_step(Fn&& fn, step_outcome<T>& out) {
    {
      lock_guard<mutex> hold(this->guard_mutex);
      if (this->holds_result()) return false;
      current = phase::running;
      upstream = nullptr;
      running.enter();
    }
    const step_end end{*this};
    const producer_note producing(static_cast<const shared_state_base*>(this));
    out.capture(std::forward<Fn>(fn));
    return true;
  }

  // Stores what `out` holds as this state's result.
  template <class T>
  void store(step_outcome<T>& out) {
    detail::run_into(*this, [&]() -> R { return out.take(); });
  }

  // Stores `e` unless a result (a cancel's) is stored already.
  void fail_if_unsatisfied(std::exception_ptr e) {
    unique_lock<mutex> lock(this->guard_mutex);
    if (!this->holds_result()) this->fail_locked(lock, std::move(e));
  }

  // Sets the state a cancel reaches once the step has finished.
  void reach_further(future_state_core* state) {
    lock_guard<mutex> hold(this->guard_mutex);
    upstream = state;
  }

 private:
  enum class phase { waiting, running, finished };

  // Ends the running step however run_step leaves.
  struct step_end {
    step_state& state;
    ~step_end() {
      bool request_may_be_pending = false;
      {
        lock_guard<mutex> hold(state.guard_mutex);
        state.current = phase::finished;
        request_may_be_pending = state.running.leave();
      }
      if (request_may_be_pending) running_step::discard_pending_interruption();
    }
  };

  future_state_core* upstream QUORL_GUARDED_BY(this->guard_mutex);
  phase current QUORL_GUARDED_BY(this->guard_mutex) = phase::waiting;
  running_step running QUORL_GUARDED_BY(this->guard_mutex);
};

}  // namespace detail
}  // namespace quorl
