// Three calls of the interpreter's API that Python 3.12 lacks, written with
// what 3.12 has and behaving as the 3.13 originals do. Under 3.13 and later
// this header adds nothing.
#pragma once

#include <Python.h>

#include <cstring>

#if PY_VERSION_HEX < 0x030D0000

// The item of a dict under a str key, as a new reference in *result: 1 when
// present, 0 when absent (*result null), -1 with an exception set.
inline int PyDict_GetItemStringRef(PyObject* dict, const char* key, PyObject** result) {
    PyObject* key_object = PyUnicode_FromString(key);
    if (!key_object) {
        *result = nullptr;
        return -1;
    }
    PyObject* item = PyDict_GetItemWithError(dict, key_object);  // borrowed
    Py_DECREF(key_object);
    *result = Py_XNewRef(item);
    if (item) return 1;
    return PyErr_Occurred() ? -1 : 0;
}

// Whether obj is a str equal to the UTF-8 text: 1 or 0, never an exception,
// and the error indicator as it was. A str that has no UTF-8 form (a lone
// surrogate) equals no text.
inline int PyUnicode_EqualToUTF8(PyObject* obj, const char* text) {
    if (!PyUnicode_Check(obj)) return 0;
    const std::size_t length = std::strlen(text);
    if (PyUnicode_IS_ASCII(obj))
        return static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)) == length &&
               std::memcmp(PyUnicode_DATA(obj), text, length) == 0;
    PyObject* pending = PyErr_GetRaisedException();
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    const int equal = utf8 && static_cast<std::size_t>(size) == length && std::memcmp(utf8, text, length) == 0;
    if (!utf8) PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return equal;
}

// Whether the interpreter is shutting down.
inline int Py_IsFinalizing() { return _Py_IsFinalizing(); }

#endif
