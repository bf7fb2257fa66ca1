// clang's thread-safety annotations, and a mutex and locks that carry them.
// Other compilers see empty macros and the same types. `make thread-safety`
// builds with the analysis; ARCHITECTURE.md has the lock order they check.
#pragma once

#include <mutex>
#include <utility>

#if defined(__clang__)
#define CASTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CASTREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CASTREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CASTREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CASTREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CASTREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) CASTREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CASTREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) CASTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CASTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CASTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CASTREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) CASTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CASTREL_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) CASTREL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS CASTREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace castrel {

// A std::mutex the analysis knows. Lockable, so std::lock_guard,
// std::unique_lock and std::condition_variable_any take it too (unchecked).
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // Tells the analysis what a caller's contract says: this is held.
    void assertHeld() const ASSERT_CAPABILITY(this) {}
    // For std::condition_variable, through UniqueLock::native.
    std::mutex& native() RETURN_CAPABILITY(this) { return m_; }

private:
    std::mutex m_;
};

class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex& m) ACQUIRE(m) : m_(m) { m.lock(); }
    ~LockGuard() RELEASE() { m_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& m_;
};

// A lock that can be let go and taken again before its end.
class SCOPED_CAPABILITY UniqueLock {
public:
    // The analysis cannot see through std::unique_lock: these are the
    // checked interface, their bodies trusted.
    explicit UniqueLock(Mutex& m) ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS : lk_(m.native()) {}
    ~UniqueLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { lk_.lock(); }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { lk_.unlock(); }
    bool owns_lock() const { return lk_.owns_lock(); }
    // For std::condition_variable: a wait lets go and takes again inside,
    // which to the analysis is held throughout, as it is for the caller.
    std::unique_lock<std::mutex>& native() { return lk_; }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

private:
    std::unique_lock<std::mutex> lk_;
};

}  // namespace castrel
