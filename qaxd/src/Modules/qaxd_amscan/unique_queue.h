// A first-in first-out queue in which no two items have the same key. It takes no lock.
#pragma once

#include <deque>
#include <new>
#include <set>
#include <stdint.h>

template <typename T, typename K, K (*KeyOf)(T)>
class UniqueQueue {
public:
    virtual ~UniqueQueue() {}

    // 0 queued; -2 an item with the same key is queued; -1 out of memory (nothing changed).
    virtual int Push(T item)
    {
        try {
            K key = KeyOf(item);
            auto slot = m_keys.insert(key);
            if (!slot.second)
                return -2;
            try {
                m_items.push_back(item);
            } catch (...) {
                m_keys.erase(slot.first);
                throw;
            }
        } catch (const std::bad_alloc &) {
            return -1;
        }
        m_count++;
        return 0;
    }

    // Takes the front item; the caller makes sure the queue is not empty.
    virtual T Pop()
    {
        T item = m_items.front();
        m_items.pop_front();
        m_keys.erase(KeyOf(item));
        m_count--;
        return item;
    }

    virtual bool empty() const { return m_count == 0; }
    virtual uint64_t size() const { return m_count; }

private:
    std::deque<T> m_items;
    std::set<K> m_keys;
    uint64_t m_count = 0;
};
