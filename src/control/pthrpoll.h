// A small pool of POSIX worker threads running queued tasks.
//
// A pool starts its minimum of workers at once, adds one when a submission finds
// more tasks queued than workers (up to the maximum), and a reaper thread queues
// retirement tasks for the surplus once the backlog has shrunk, at most once per
// reaper period. A retired worker's slot is never reused, so a pool creates at most
// max_threads workers in its whole life. Destruction drains the queue, joins every
// thread and frees everything.
//
// Lock order: the pool's lock, then the queue's lock; never the other way round.
#pragma once

#include <pthread.h>

#include <atomic>

// One queued task; owned by the queue until a worker takes it, then by that worker.
struct task {
    void (*function)(void *);  // none marks a retirement task
    void *arg;                 // heap copy of the submitted int, or none
    task *next;
};

// FIFO list of pending tasks.
struct task_queue {
    task *head;
    task *tail;
    // Guarded by lock; also read under the pool's lock alone (growth and reaper tests).
    std::atomic<int> count;
    pthread_mutex_t lock;
    pthread_cond_t not_empty;  // signalled per added task, broadcast at shutdown
};

struct thread_pool {
    pthread_t *threads;  // max_threads slots, filled in creation order
    pthread_t reaper;
    int thread_count;  // workers created so far; next free slot; never decreases
    int min_threads;
    int max_threads;
    int live_threads;      // workers created and not yet ended
    int retiring;          // retirement tasks queued and not yet taken by a worker
    task_queue queue;
    // 1 once destruction (or a failed creation) has begun. Written under lock; also
    // read under the queue's lock alone by waiting workers.
    std::atomic<int> shutdown;
    pthread_mutex_t lock;   // guards thread_count, live_threads, retiring, shutdown
    pthread_cond_t changed; // after every finished task and at shutdown; the reaper waits on it
};

// Creates a pool with min_threads workers and the reaper. None on failure, with
// errno EINVAL for min_threads <= 0, max_threads <= 0 or min_threads > max_threads;
// on any other failure everything made so far is undone.
thread_pool *thread_pool_init(int min_threads, int max_threads);

// Queues function with a copy of *arg (the pool keeps no reference to arg).
// 0 when queued; -1 for a missing pool, function or arg, once destruction has begun,
// or when memory runs out. A worker that cannot be added is not reported.
int thread_pool_add_task(thread_pool *pool, void (*function)(void *), int *arg);

// Stops accepting tasks, lets the workers run every queued task, joins all threads
// and frees the pool. Waits for running tasks, so a task that never returns must be
// told to end first. None does nothing.
void thread_pool_destroy(thread_pool *pool);

// Workers created so far and workers running now (each read under the pool's lock).
int thread_pool_thread_count(thread_pool *pool);
int thread_pool_live_threads(thread_pool *pool);

// Every pool thread is created through this pointer (pthread_create by default) so
// that a failed creation can be reproduced.
using thread_pool_create_fn_t = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                                        void *);
extern std::atomic<thread_pool_create_fn_t> g_thread_pool_thread_create;

// Rest of the reaper after each pass that queued retirements, in ms (1000 by default).
extern std::atomic<int> g_thread_pool_reap_period_ms;
