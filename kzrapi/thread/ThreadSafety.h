// The annotations that clang's thread-safety analysis (-Wthread-safety) reads: the framework's lock types
// are capabilities, their operations acquire and release them, and members name the lock that guards
// them. Other compilers see nothing.
//
//     Semaphore lock_;
//     int count_ KZ_GUARDED_BY(lock_);
//     void bump() KZ_REQUIRES(lock_);
//
// A Semaphore used as a signal (Semaphore(0, 0, 0)) is waited for with wait() and posted with post(),
// which the analysis does not count as holding a lock.
#pragma once

#if defined(__clang__)
#define KZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KZ_THREAD_ANNOTATION(x)
#endif

#define KZ_CAPABILITY(x) KZ_THREAD_ANNOTATION(capability(x))
#define KZ_SCOPED_CAPABILITY KZ_THREAD_ANNOTATION(scoped_lockable)
#define KZ_GUARDED_BY(x) KZ_THREAD_ANNOTATION(guarded_by(x))
#define KZ_PT_GUARDED_BY(x) KZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define KZ_REQUIRES(...) KZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KZ_REQUIRES_SHARED(...) KZ_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define KZ_ACQUIRE(...) KZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KZ_ACQUIRE_SHARED(...) KZ_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KZ_RELEASE(...) KZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KZ_RELEASE_SHARED(...) KZ_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define KZ_RELEASE_GENERIC(...) KZ_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define KZ_TRY_ACQUIRE(...) KZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KZ_TRY_ACQUIRE_SHARED(...) KZ_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define KZ_EXCLUDES(...) KZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KZ_RETURN_CAPABILITY(x) KZ_THREAD_ANNOTATION(lock_returned(x))
#define KZ_NO_THREAD_SAFETY_ANALYSIS KZ_THREAD_ANNOTATION(no_thread_safety_analysis)
