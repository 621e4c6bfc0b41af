// A reader/writer lock that does not starve writers (absl::Mutex), with its
// lock and unlock told to ThreadSanitizer. The packaged absl is built without
// ThreadSanitizer, so in that build a bare absl::Mutex orders nothing and
// every section it guards reads as a race; elsewhere the wrapper costs
// nothing.
//
//   mutable base::Mutex mu_;
//   { base::MutexLock lock(&mu_); ... }        // writer
//   { base::ReaderMutexLock lock(&mu_); ... }  // reader
//   base::ReleasableMutexLock lock(&mu_); ... lock.Release();  // early
//   base::CondVarLock lock(&mu_); cv_.wait(lock, pred);   // with a condition_variable_any
#pragma once

#include <absl/synchronization/mutex.h>

// GCC says __SANITIZE_THREAD__; clang 14 answers only __has_feature.
#if defined(__SANITIZE_THREAD__)
#define BASE_MUTEX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BASE_MUTEX_TSAN 1
#endif
#endif

#if defined(BASE_MUTEX_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace base {

namespace mutex_detail {
#if defined(BASE_MUTEX_TSAN)
inline constexpr unsigned kRead = __tsan_mutex_read_lock;
inline void created(void* m) { __tsan_mutex_create(m, 0); }
inline void destroyed(void* m) { __tsan_mutex_destroy(m, 0); }
inline void preLock(void* m, unsigned f) { __tsan_mutex_pre_lock(m, f); }
inline void postLock(void* m, unsigned f) { __tsan_mutex_post_lock(m, f, 0); }
inline void preUnlock(void* m, unsigned f) { __tsan_mutex_pre_unlock(m, f); }
inline void postUnlock(void* m, unsigned f) { __tsan_mutex_post_unlock(m, f); }
#else
inline constexpr unsigned kRead = 0;
inline void created(void*) {}
inline void destroyed(void*) {}
inline void preLock(void*, unsigned) {}
inline void postLock(void*, unsigned) {}
inline void preUnlock(void*, unsigned) {}
inline void postUnlock(void*, unsigned) {}
#endif
}  // namespace mutex_detail

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() { mutex_detail::created(this); }
  ~Mutex() { mutex_detail::destroyed(this); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    mutex_detail::preLock(this, 0);
    mu_.Lock();
    mutex_detail::postLock(this, 0);
  }
  void Unlock() ABSL_UNLOCK_FUNCTION() {
    mutex_detail::preUnlock(this, 0);
    mu_.Unlock();
    mutex_detail::postUnlock(this, 0);
  }
  void ReaderLock() ABSL_SHARED_LOCK_FUNCTION() {
    mutex_detail::preLock(this, mutex_detail::kRead);
    mu_.ReaderLock();
    mutex_detail::postLock(this, mutex_detail::kRead);
  }
  void ReaderUnlock() ABSL_UNLOCK_FUNCTION() {
    mutex_detail::preUnlock(this, mutex_detail::kRead);
    mu_.ReaderUnlock();
    mutex_detail::postUnlock(this, mutex_detail::kRead);
  }

 private:
  absl::Mutex mu_;
};

class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mu_;
};

// A MutexLock that may let go before its scope ends (to log or call out
// without the lock); Release at most once.
class ABSL_SCOPED_LOCKABLE ReleasableMutexLock {
 public:
  explicit ReleasableMutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~ReleasableMutexLock() ABSL_UNLOCK_FUNCTION() {
    if (mu_ != nullptr) mu_->Unlock();
  }
  void Release() ABSL_UNLOCK_FUNCTION() {
    mu_->Unlock();
    mu_ = nullptr;
  }
  ReleasableMutexLock(const ReleasableMutexLock&) = delete;
  ReleasableMutexLock& operator=(const ReleasableMutexLock&) = delete;

 private:
  Mutex* mu_;
};

class ABSL_SCOPED_LOCKABLE ReaderMutexLock {
 public:
  explicit ReaderMutexLock(Mutex* mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderMutexLock() ABSL_UNLOCK_FUNCTION() { mu_->ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  Mutex* mu_;
};

// A MutexLock that a std::condition_variable_any waits with: the wait
// lets go of the mutex through unlock() and takes it again through lock()
// before it returns, so to the analysis the mutex stays held throughout.
// A predicate that reads guarded members says so:
//   [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !queue_.empty(); }
class ABSL_SCOPED_LOCKABLE CondVarLock {
 public:
  explicit CondVarLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~CondVarLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  CondVarLock(const CondVarLock&) = delete;
  CondVarLock& operator=(const CondVarLock&) = delete;

  // For the condition variable only.
  void lock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_->Lock(); }
  void unlock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_->Unlock(); }

 private:
  Mutex* mu_;
};

}  // namespace base
