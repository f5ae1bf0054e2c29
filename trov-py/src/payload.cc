#include "payload.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "convert.h"
#include "gil.h"
#include "py_compat.h"

namespace trov_py {

namespace {

// The copy's own reference. It may be dropped where this thread has given the GIL
// up (a call's frame ends inside the engine), and then takes it to let go.
class PythonPayload final : public trov_core_api::ForeignPayload {
 public:
  explicit PythonPayload(nb::object obj) : obj_(obj.release().ptr()) {}
  ~PythonPayload() override {
    if (gil_released_here()) {
      GilAcquire gil;
      Py_DECREF(obj_);
    } else {
      Py_DECREF(obj_);
    }
  }
  trov_core_api::Json to_json() const override {
    GilAcquire gil;
    auto json = trov_py::to_json(obj_);
    // A checked copy always converts; keep the type total anyway.
    return json ? std::move(*json) : trov_core_api::Json();
  }
  // The copy itself (borrowed).
  void* native() const override { return obj_; }

 private:
  PyObject* obj_;  // owned (strong reference)
};

struct Key {
  const char* data;
  size_t size;
  PyObject* key;    // borrowed from the source dict
  PyObject* value;  // borrowed from the source dict
};

bool byte_order(const Key& a, const Key& b) {
  // Keys are short and mostly differ early: a plain loop beats a call to memcmp.
  const size_t n = std::min(a.size, b.size);
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a.data[i]);
    const auto y = static_cast<unsigned char>(b.data[i]);
    if (x != y) return x < y;
  }
  return a.size < b.size;
}

// Decoded JSON objects are small: an insertion sort beats std::sort there, and
// costs one comparison per key when they come already sorted.
template <class It>
void sort_keys(It first, It last) {
  if (last - first > 16) {
    std::sort(first, last, byte_order);
    return;
  }
  for (It i = first + (first != last); i < last; ++i) {
    if (!byte_order(*i, *(i - 1))) continue;
    Key k = *i;
    It j = i;
    do {
      *j = *(j - 1);
      --j;
    } while (j != first && byte_order(k, *(j - 1)));
    *j = k;
  }
}

class Copier {
 public:
  // The copy of `o`, or null (no error set) when it takes the general path. A copy
  // can run Python code (a collection's finalizers, which may call again): a copy
  // started from inside another takes the general path instead of sharing the
  // scratch space.
  PyObject* run(PyObject* o) {
    if (busy_) return nullptr;
    busy_ = true;
    PyObject* out = copy(o, 0);
    busy_ = false;
    return out;
  }

 private:
  PyObject* copy(PyObject* o, int depth) {
    PyTypeObject* t = Py_TYPE(o);
    if (o == Py_None || t == &PyBool_Type || t == &PyFloat_Type) return Py_NewRef(o);
    if (t == &PyUnicode_Type) {
      // ASCII text is always valid; other text must encode (no lone surrogates).
      Py_ssize_t size;
      if (py::ascii_in_place(o, &size) != nullptr) return Py_NewRef(o);
      if (PyUnicode_AsUTF8AndSize(o, &size) == nullptr) return fail();
      return Py_NewRef(o);
    }
    if (t == &PyLong_Type) {
#if PY_VERSION_HEX < 0x030C0000
      // At most two 30-bit digits: within 64 bits whatever the sign.
      if (Py_SIZE(o) >= -2 && Py_SIZE(o) <= 2) return Py_NewRef(o);
#endif
      int overflow = 0;
      PyLong_AsLongLongAndOverflow(o, &overflow);
      if (overflow < 0) return fail();
      if (overflow > 0) {
        PyLong_AsUnsignedLongLong(o);
        if (PyErr_Occurred()) return fail();
      }
      return Py_NewRef(o);
    }
    if (t == &PyDict_Type) return enter(o, depth) ? leave(copy_dict(o, depth)) : nullptr;
    if (t == &PyList_Type || t == &PyTuple_Type) {
      return enter(o, depth) ? leave(copy_sequence(o, t == &PyList_Type, depth)) : nullptr;
    }
    return nullptr;
  }

  PyObject* fail() {
    PyErr_Clear();
    return nullptr;
  }

  // The same limits as the JSON converter: a container at depth kMaxDepth, or one
  // already on the path (a cycle), is refused there.
  bool enter(PyObject* o, int depth) {
    if (depth >= kMaxDepth) return false;
    for (PyObject* p : path_) {
      if (p == o) return false;
    }
    path_.push_back(o);
    return true;
  }
  PyObject* leave(PyObject* result) {
    path_.pop_back();
    return result;
  }

  PyObject* copy_sequence(PyObject* o, bool list, int depth) {
    const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
    PyObject* out = PyList_New(n);
    if (out == nullptr) return fail();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = copy(list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i), depth + 1);
      if (item == nullptr) {
        Py_DECREF(out);
        return nullptr;
      }
      PyList_SetItem(out, i, item);  // steals `item`
    }
    return out;
  }

  PyObject* copy_dict(PyObject* o, int depth) {
    // This dict's keys go on the shared scratch stack, above those of the dicts
    // that contain it, and come off again before returning.
    const size_t base = keys_.size();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (Py_TYPE(k) != &PyUnicode_Type) return drop(base);
      Py_ssize_t size;
      const char* data = py::ascii_in_place(k, &size);
      if (data == nullptr && (data = PyUnicode_AsUTF8AndSize(k, &size)) == nullptr) {
        PyErr_Clear();
        return drop(base);
      }
      keys_.push_back(Key{data, static_cast<size_t>(size), k, v});
    }
    sort_keys(keys_.begin() + static_cast<std::ptrdiff_t>(base), keys_.end());
    PyObject* out = py::new_dict(static_cast<Py_ssize_t>(keys_.size() - base));
    if (out == nullptr) return drop(base);
    // Indexes, not iterators: copying a value pushes (and pops) the keys of the
    // dicts inside it, which may move the stack.
    for (size_t i = base; i < keys_.size(); ++i) {
      PyObject* value = copy(keys_[i].value, depth + 1);
      if (value == nullptr || PyDict_SetItem(out, keys_[i].key, value) != 0) {
        Py_XDECREF(value);
        Py_DECREF(out);
        PyErr_Clear();
        return drop(base);
      }
      Py_DECREF(value);
    }
    keys_.resize(base);
    return out;
  }

  PyObject* drop(size_t base) {
    keys_.resize(base);
    return nullptr;
  }

  std::vector<PyObject*> path_;
  std::vector<Key> keys_;
  bool busy_ = false;
};

}  // namespace

nb::object sorted_copy(nb::handle obj) {
  // The scratch space stays with the thread, so copying allocates only the copy.
  // Reached through a pointer: a copier the compiler knows to be thread-local
  // would cost a TLS lookup at every step of the recursion.
  thread_local std::unique_ptr<Copier> copier;
  if (!copier) copier = std::make_unique<Copier>();
  return nb::steal(copier->run(obj.ptr()));
}

std::shared_ptr<const trov_core_api::ForeignPayload> python_payload(nb::object copy) {
  return std::make_shared<PythonPayload>(std::move(copy));
}

PyObject* python_object_of(const trov_core_api::Payload& payload) {
  // Every foreign payload in this module is a PythonPayload; another kind answers
  // null and is converted through its JSON form.
  const auto& foreign = payload.foreign();
  return foreign ? static_cast<PyObject*>(foreign->native()) : nullptr;
}

}  // namespace trov_py
