#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace kavlion::runtime {

// What the code running on one worker thread keeps for that thread: one value of each type
// asked for, made on the worker's first use and destroyed by its runtime once the thread
// has been joined. In place of a thread_local with a destructor: the Windows build runs
// such destructors at thread exit through emulated TLS, in no order that is safe.
class WorkerStorage {
  public:
    WorkerStorage() = default;
    WorkerStorage(const WorkerStorage&) = delete;
    WorkerStorage& operator=(const WorkerStorage&) = delete;
    ~WorkerStorage() { clear(); }

    // This worker's T, made with T's default constructor on first use.
    template <typename T>
    T& get() {
        for (auto& slot : slots_) {
            if (slot.key == &KEY<T>) return *static_cast<T*>(slot.value.get());
        }
        Erased made(new T(), [](void* value) { delete static_cast<T*>(value); });
        T& value = *static_cast<T*>(made.get());
        slots_.push_back(Slot{&KEY<T>, std::move(made)});
        return value;
    }

    // Destroys every value, the last made first.
    void clear() {
        while (!slots_.empty()) slots_.pop_back();
    }

  private:
    // One object per type, program-wide: its address tells the types apart.
    template <typename T>
    static constexpr char KEY = 0;

    using Erased = std::unique_ptr<void, void (*)(void*)>;
    struct Slot {
        const void* key;
        Erased value;
    };
    std::vector<Slot> slots_;
};

}  // namespace kavlion::runtime
