// Ctrl-C during a batch call.
//
// The waiting thread of a batch call (which holds the interpreter lock)
// runs the interpreter's pending signal handlers about every 50 ms. When one
// raises (KeyboardInterrupt from SIGINT), the exception is set aside, the
// kernels stop at their next step, and the Interrupted exception that ends
// the call is translated back into that Python exception. The outputs of the
// call are released with the unwinding; nothing partial is returned.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "common/interrupt.hpp"
#include "module/bindings.hpp"

namespace quix::wrap {

namespace {

// The exception raised by a signal handler, held while the workers wind
// down (only the thread holding the interpreter lock touches it).
PyObject* pending_type = nullptr;
PyObject* pending_value = nullptr;
PyObject* pending_traceback = nullptr;

bool signal_raised() {
    if (PyErr_CheckSignals() == 0) return false;
    Py_XDECREF(pending_type);
    Py_XDECREF(pending_value);
    Py_XDECREF(pending_traceback);
    PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
    return true;
}

void restore_pending() {
    if (pending_type) {
        PyErr_Restore(pending_type, pending_value, pending_traceback);
        pending_type = pending_value = pending_traceback = nullptr;
    } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

}  // namespace

void install_interrupt_support() {
    interrupt::set_check(&signal_raised);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Interrupted&) {
            restore_pending();
        }
    });
}

}  // namespace quix::wrap
