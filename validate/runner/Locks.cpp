// The runner's blocking lock functions, which the module binds to because the program defines them (the
// program exports its symbols). Each passes straight on to the C library's own; on a thread that watches
// (validate/Watch.h) it first counts the call. Not built with a sanitizer, which owns these functions.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>


#include "validate/Watch.h"

namespace watch = vorlanix::validate::watch;

namespace {

template <class Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The C library's lock functions, found before main (dlsym allocates: never from a watched call).
using MutexFunction = int (*)(pthread_mutex_t*);
using TimedMutexFunction = int (*)(pthread_mutex_t*, const timespec*);
using RwFunction = int (*)(pthread_rwlock_t*);
using SpinFunction = int (*)(pthread_spinlock_t*);
using WaitFunction = int (*)(pthread_cond_t*, pthread_mutex_t*);
using TimedWaitFunction = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
using SemFunction = int (*)(sem_t*);
using TimedSemFunction = int (*)(sem_t*, const timespec*);
using JoinFunction = int (*)(pthread_t, void**);
using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Each found on first use, and all of them before main, so that no watched call meets dlsym (which
// allocates). Plain pointers, no guarded statics: a static's guard may itself take a lock.
struct Real {
    MutexFunction mutexLock;
    TimedMutexFunction mutexTimedLock;
    RwFunction readLock;
    RwFunction writeLock;
    SpinFunction spinLock;
    WaitFunction condWait;
    TimedWaitFunction condTimedWait;
    SemFunction semWait;
    TimedSemFunction semTimedWait;
    JoinFunction join;
    CreateFunction create;
};
Real functions;

template <class Function>
Function resolve(Function& field, const char* name)
{
    if (field == nullptr) field = next<Function>(name);
    return field;
}

#define VORLANIX_REAL(field, name) resolve(functions.field, name)

__attribute__((constructor)) void findRealFunctions()
{
    VORLANIX_REAL(mutexLock, "pthread_mutex_lock");
    VORLANIX_REAL(mutexTimedLock, "pthread_mutex_timedlock");
    VORLANIX_REAL(readLock, "pthread_rwlock_rdlock");
    VORLANIX_REAL(writeLock, "pthread_rwlock_wrlock");
    VORLANIX_REAL(spinLock, "pthread_spin_lock");
    VORLANIX_REAL(condWait, "pthread_cond_wait");
    VORLANIX_REAL(condTimedWait, "pthread_cond_timedwait");
    VORLANIX_REAL(semWait, "sem_wait");
    VORLANIX_REAL(semTimedWait, "sem_timedwait");
    VORLANIX_REAL(join, "pthread_join");
    VORLANIX_REAL(create, "pthread_create");
    watch::setInterposed();
}

void lockCalled(const char* name)
{
    if (watch::watching()) watch::countLock(name);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    lockCalled("pthread_mutex_lock");
    return VORLANIX_REAL(mutexLock, "pthread_mutex_lock")(mutex);
}

__attribute__((visibility("default"))) int pthread_mutex_timedlock(pthread_mutex_t* mutex, const timespec* until)
{
    lockCalled("pthread_mutex_timedlock");
    return VORLANIX_REAL(mutexTimedLock, "pthread_mutex_timedlock")(mutex, until);
}

__attribute__((visibility("default"))) int pthread_rwlock_rdlock(pthread_rwlock_t* lock)
{
    lockCalled("pthread_rwlock_rdlock");
    return VORLANIX_REAL(readLock, "pthread_rwlock_rdlock")(lock);
}

__attribute__((visibility("default"))) int pthread_rwlock_wrlock(pthread_rwlock_t* lock)
{
    lockCalled("pthread_rwlock_wrlock");
    return VORLANIX_REAL(writeLock, "pthread_rwlock_wrlock")(lock);
}

__attribute__((visibility("default"))) int pthread_spin_lock(pthread_spinlock_t* lock)
{
    lockCalled("pthread_spin_lock");
    return VORLANIX_REAL(spinLock, "pthread_spin_lock")(lock);
}

__attribute__((visibility("default"))) int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex)
{
    lockCalled("pthread_cond_wait");
    return VORLANIX_REAL(condWait, "pthread_cond_wait")(condition, mutex);
}

__attribute__((visibility("default"))) int pthread_cond_timedwait(pthread_cond_t* condition, pthread_mutex_t* mutex,
                                                                  const timespec* until)
{
    lockCalled("pthread_cond_timedwait");
    return VORLANIX_REAL(condTimedWait, "pthread_cond_timedwait")(condition, mutex, until);
}

__attribute__((visibility("default"))) int sem_wait(sem_t* semaphore)
{
    lockCalled("sem_wait");
    return VORLANIX_REAL(semWait, "sem_wait")(semaphore);
}

__attribute__((visibility("default"))) int sem_timedwait(sem_t* semaphore, const timespec* until)
{
    lockCalled("sem_timedwait");
    return VORLANIX_REAL(semTimedWait, "sem_timedwait")(semaphore, until);
}

__attribute__((visibility("default"))) int pthread_join(pthread_t thread, void** result)
{
    lockCalled("pthread_join");
    return VORLANIX_REAL(join, "pthread_join")(thread, result);
}

// Not a lock: a new thread, made unwatched, so that no planned failure lands inside the C library's own
// making of a thread (which asserts on it rather than failing).
__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                          void* (*start)(void*), void* argument)
{
    const watch::Pause pause;
    return VORLANIX_REAL(create, "pthread_create")(thread, attributes, start, argument);
}

}  // extern "C"

#endif
