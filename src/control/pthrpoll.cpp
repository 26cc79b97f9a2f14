#include "control/pthrpoll.h"

#include <cerrno>
#include <ctime>
#include <new>

std::atomic<thread_pool_create_fn_t> g_thread_pool_thread_create{pthread_create};
std::atomic<int> g_thread_pool_reap_period_ms{1000};

namespace {

// Empty list, count 0, its mutex and condition variable. 0, or -1 with nothing left made.
int task_queue_init(task_queue *queue)
{
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->count = 0;
    if (pthread_mutex_init(&queue->lock, nullptr) != 0) {
        return -1;
    }
    if (pthread_cond_init(&queue->not_empty, nullptr) != 0) {
        pthread_mutex_destroy(&queue->lock);
        return -1;
    }
    return 0;
}

// Appends a task at the tail and wakes one waiting worker. 0, or -1 when the task
// cannot be allocated (arg then stays the caller's). May be called under the pool's lock.
int task_queue_add(task_queue *queue, void (*function)(void *), void *arg)
{
    task *t = new (std::nothrow) task{function, arg, nullptr};
    if (t == nullptr) {
        return -1;
    }
    pthread_mutex_lock(&queue->lock);
    if (queue->tail != nullptr) {
        queue->tail->next = t;
    } else {
        queue->head = t;
    }
    queue->tail = t;
    ++queue->count;
    pthread_cond_signal(&queue->not_empty);
    pthread_mutex_unlock(&queue->lock);
    return 0;
}

// Waits for a task; none once the pool shuts down and the queue is empty, so tasks
// still queued at shutdown are handed out first. Called without the pool's lock.
task *task_queue_remove(task_queue *queue, thread_pool *pool)
{
    pthread_mutex_lock(&queue->lock);
    while (queue->count == 0 && pool->shutdown == 0) {
        pthread_cond_wait(&queue->not_empty, &queue->lock);
    }
    if (queue->count == 0) {
        pthread_mutex_unlock(&queue->lock);
        return nullptr;
    }
    task *t = queue->head;
    queue->head = t->next;
    if (queue->head == nullptr) {
        queue->tail = nullptr;
    }
    --queue->count;
    pthread_mutex_unlock(&queue->lock);
    return t;
}

void task_free(task *t)
{
    delete static_cast<int *>(t->arg);
    delete t;
}

void *worker_thread(void *arg)
{
    thread_pool *pool = static_cast<thread_pool *>(arg);
    bool retired = false;
    for (;;) {
        task *t = task_queue_remove(&pool->queue, pool);
        if (t == nullptr) {
            break;
        }
        if (t->function == nullptr) {
            task_free(t);
            retired = true;
            break;
        }
        t->function(t->arg);
        task_free(t);
        // Under the lock, so the reaper cannot test its condition and then miss this.
        pthread_mutex_lock(&pool->lock);
        pthread_cond_signal(&pool->changed);
        pthread_mutex_unlock(&pool->lock);
    }
    pthread_mutex_lock(&pool->lock);
    --pool->live_threads;
    if (retired) {
        --pool->retiring;
    }
    pthread_mutex_unlock(&pool->lock);
    return nullptr;
}

// Workers above the minimum that no queued retirement task is meant for yet, when the
// backlog has shrunk below them; 0 otherwise. Pool lock held.
int reaper_surplus(const thread_pool *pool)
{
    const int staying = pool->live_threads - pool->retiring;
    const int queued = pool->queue.count;
    if (staying > pool->min_threads && (queued <= 0 || staying > queued)) {
        return staying - pool->min_threads;
    }
    return 0;
}

void *reaper_thread(void *arg)
{
    thread_pool *pool = static_cast<thread_pool *>(arg);
    pthread_mutex_lock(&pool->lock);
    while (pool->shutdown == 0) {
        int surplus = reaper_surplus(pool);
        if (surplus == 0) {
            pthread_cond_wait(&pool->changed, &pool->lock);
            continue;
        }
        // Queued behind the tasks already waiting, so the backlog is served first.
        for (; surplus > 0; --surplus) {
            if (task_queue_add(&pool->queue, nullptr, nullptr) != 0) {
                break;
            }
            ++pool->retiring;
        }
        // Rest for one period with the lock released; only shutdown cuts it short.
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        const int setting_ms = g_thread_pool_reap_period_ms.load();
        const long period_ms = setting_ms > 0 ? setting_ms : 0;
        until.tv_sec += period_ms / 1000;
        until.tv_nsec += (period_ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            ++until.tv_sec;
            until.tv_nsec -= 1000000000L;
        }
        while (pool->shutdown == 0 &&
               pthread_cond_timedwait(&pool->changed, &pool->lock, &until) != ETIMEDOUT) {
        }
    }
    pthread_mutex_unlock(&pool->lock);
    return nullptr;
}

// Sets the shutdown flag and wakes every waiting thread. Broadcasting under the
// queue's lock means a worker that has just found the queue empty cannot miss the flag.
void pool_begin_shutdown(thread_pool *pool)
{
    pthread_mutex_lock(&pool->lock);
    pool->shutdown = 1;
    pthread_cond_broadcast(&pool->changed);
    pthread_mutex_unlock(&pool->lock);

    pthread_mutex_lock(&pool->queue.lock);
    pthread_cond_broadcast(&pool->queue.not_empty);
    pthread_mutex_unlock(&pool->queue.lock);
}

// Frees the queued tasks, the slots, the four synchronisation objects and the pool.
// No pool thread may be running.
void pool_free(thread_pool *pool)
{
    for (task *t = pool->queue.head; t != nullptr;) {
        task *next = t->next;
        task_free(t);
        t = next;
    }
    delete[] pool->threads;
    pthread_mutex_destroy(&pool->queue.lock);
    pthread_cond_destroy(&pool->queue.not_empty);
    pthread_mutex_destroy(&pool->lock);
    pthread_cond_destroy(&pool->changed);
    delete pool;
}

// Undoes a creation that failed after `started` workers had begun.
void pool_abandon(thread_pool *pool, int started)
{
    pool_begin_shutdown(pool);
    for (int i = 0; i < started; ++i) {
        pthread_join(pool->threads[i], nullptr);
    }
    pool_free(pool);
}

// The reaper's rest is timed on the monotonic clock, so a clock change cannot stretch it.
int changed_init(pthread_cond_t *changed)
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        return -1;
    }
    int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) {
        rc = pthread_cond_init(changed, &attr);
    }
    pthread_condattr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

}  // namespace

thread_pool *thread_pool_init(int min_threads, int max_threads)
{
    if (min_threads <= 0 || max_threads <= 0 || min_threads > max_threads) {
        errno = EINVAL;
        return nullptr;
    }

    thread_pool *pool = new (std::nothrow) thread_pool{};
    if (pool == nullptr) {
        return nullptr;
    }
    pool->threads = new (std::nothrow) pthread_t[max_threads]{};
    if (pool->threads == nullptr) {
        delete pool;
        return nullptr;
    }
    if (task_queue_init(&pool->queue) != 0) {
        delete[] pool->threads;
        delete pool;
        return nullptr;
    }

    pool->min_threads = min_threads;
    pool->max_threads = max_threads;
    pool->thread_count = min_threads;
    pool->live_threads = 0;
    pool->retiring = 0;
    pool->shutdown = 0;
    if (pthread_mutex_init(&pool->lock, nullptr) != 0) {
        pthread_mutex_destroy(&pool->queue.lock);
        pthread_cond_destroy(&pool->queue.not_empty);
        delete[] pool->threads;
        delete pool;
        return nullptr;
    }
    if (changed_init(&pool->changed) != 0) {
        pthread_mutex_destroy(&pool->lock);
        pthread_mutex_destroy(&pool->queue.lock);
        pthread_cond_destroy(&pool->queue.not_empty);
        delete[] pool->threads;
        delete pool;
        return nullptr;
    }

    const thread_pool_create_fn_t create = g_thread_pool_thread_create.load();
    for (int i = 0; i < min_threads; ++i) {
        if (create(&pool->threads[i], nullptr, worker_thread, pool) != 0) {
            pool_abandon(pool, i);
            return nullptr;
        }
        pthread_mutex_lock(&pool->lock);
        ++pool->live_threads;
        pthread_mutex_unlock(&pool->lock);
    }
    if (create(&pool->reaper, nullptr, reaper_thread, pool) != 0) {
        pool_abandon(pool, min_threads);
        return nullptr;
    }
    return pool;
}

int thread_pool_add_task(thread_pool *pool, void (*function)(void *), int *arg)
{
    if (pool == nullptr || function == nullptr || arg == nullptr) {
        return -1;
    }
    int *cell = new (std::nothrow) int(*arg);
    if (cell == nullptr) {
        return -1;
    }

    // The task is queued before the lock is released, so destruction either drains
    // it or this submission sees the shutdown flag: nothing slips in after the drain.
    pthread_mutex_lock(&pool->lock);
    if (pool->shutdown != 0) {
        pthread_mutex_unlock(&pool->lock);
        delete cell;
        return -1;
    }
    if (pool->queue.count > pool->live_threads && pool->thread_count < pool->max_threads) {
        const thread_pool_create_fn_t create = g_thread_pool_thread_create.load();
        if (create(&pool->threads[pool->thread_count], nullptr, worker_thread, pool) == 0) {
            ++pool->thread_count;
            ++pool->live_threads;
        }
    }
    const int rc = task_queue_add(&pool->queue, function, cell);
    pthread_mutex_unlock(&pool->lock);
    if (rc != 0) {
        delete cell;
    }
    return rc;
}

void thread_pool_destroy(thread_pool *pool)
{
    if (pool == nullptr) {
        return;
    }
    pool_begin_shutdown(pool);

    // No worker is added once the flag is set, so thread_count is final.
    pthread_mutex_lock(&pool->lock);
    const int created = pool->thread_count;
    pthread_mutex_unlock(&pool->lock);
    for (int i = 0; i < created; ++i) {
        pthread_join(pool->threads[i], nullptr);
    }
    pthread_join(pool->reaper, nullptr);
    pool_free(pool);
}

int thread_pool_thread_count(thread_pool *pool)
{
    pthread_mutex_lock(&pool->lock);
    const int n = pool->thread_count;
    pthread_mutex_unlock(&pool->lock);
    return n;
}

int thread_pool_live_threads(thread_pool *pool)
{
    pthread_mutex_lock(&pool->lock);
    const int n = pool->live_threads;
    pthread_mutex_unlock(&pool->lock);
    return n;
}
