/*
 * Drives one CPython interpreter through its C API: the interpreter is started, the marshalled op
 * script is executed as a module, and that module's run function is called with the op. The module
 * is held in a file-level pointer, so load_protocol must have succeeded before run_protocol is
 * called. A process that started its own interpreter ends through finish_interpreter; a forked
 * child first takes on its job's environment and ends through finish_forked_child. Python errors
 * are turned into printed text and a false or non-zero result here, so callers never handle a
 * pending exception.
 */
#define PY_SSIZE_T_CLEAN
#include "embedded_python.h"

#include <Python.h>
#include <marshal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// A marshalled code object. Marshal data and bytecode depend on the Python version, so it must
// have been written by the version embedded here.
extern const unsigned char OP_SCRIPT_CODE[];
extern const std::size_t OP_SCRIPT_CODE_SIZE;

namespace velto_ops_runner {

namespace {

PyObject* protocol = nullptr;  // the op_subprocess module, once loaded

// Does not return when the status is an error or an exit request, so callers continue only with a
// working configuration.
void exit_on(PyStatus status) {
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

// Prints the pending error as the runner's own failure.
void print_failure() {
  PyObject *type, *value, *traceback;
  // Takes the error out of the interpreter, so that PyObject_Str runs with none pending; the three
  // references are then owned here.
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
  // The message points into the text object, which must therefore live until the line has been
  // printed.
  const char* message = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
  PyErr_Clear();
  PySys_FormatStdout("velto-ops-runner failed: %s: %s\n",
                     type != nullptr ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "error",
                     message != nullptr ? message : "");
  Py_XDECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

// The exit status of a pending SystemExit, as the interpreter would exit.
int system_exit_status() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may be a bare argument instead of an exception instance; only an instance
  // has the "code" attribute.
  PyErr_NormalizeException(&type, &value, &traceback);
  int status = 1;
  PyObject* code = value != nullptr ? PyObject_GetAttrString(value, "code") : nullptr;
  // sys.exit() and sys.exit(None) give 0, sys.exit(3) gives 3, and a code that is no integer, such
  // as a string, keeps 1.
  if (code == nullptr || code == Py_None) {
    status = 0;
  } else if (PyLong_Check(code)) {
    status = static_cast<int>(PyLong_AsLong(code));
  }
  // Drops the error left by a missing "code" or by an integer too large for a long.
  PyErr_Clear();
  Py_XDECREF(code);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return status;
}

}  // namespace

void start_interpreter(int argc, char** argv) {
  PyPreConfig pre;
  PyPreConfig_InitIsolatedConfig(&pre);
  // The isolated configuration ignores PYTHON* variables, so this one is read by hand. It must be
  // applied before preinitialization, which settles how bytes such as argv are decoded.
  const char* utf8 = std::getenv("PYTHONUTF8");
  if (utf8 != nullptr && (std::strcmp(utf8, "1") == 0 || std::strcmp(utf8, "0") == 0))
    pre.utf8_mode = utf8[0] == '1';
  exit_on(Py_PreInitialize(&pre));

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.site_import = 0;
  config.install_signal_handlers = 1;
  // Keeps argv as plain data for sys.argv; otherwise Python would interpret its entries as its own
  // options.
  config.parse_argv = 0;
  PyStatus status = PyConfig_SetBytesArgv(&config, argc, argv);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  // Must come before exit_on, which would end the process without releasing the configuration.
  PyConfig_Clear(&config);
  exit_on(status);
}

bool load_protocol() {
  PyObject* code = PyMarshal_ReadObjectFromString(reinterpret_cast<const char*>(OP_SCRIPT_CODE),
                                                  static_cast<Py_ssize_t>(OP_SCRIPT_CODE_SIZE));
  if (code != nullptr) {
    protocol = PyImport_ExecCodeModule("op_subprocess", code);
    Py_DECREF(code);
  }
  if (protocol == nullptr) print_failure();
  return protocol != nullptr;
}

bool add_module_path(const std::string& folder) {
  PyObject* path = PySys_GetObject("path");  // borrowed
  PyObject* entry = PyUnicode_DecodeFSDefault(folder.c_str());
  // PyList_Insert takes its own reference, so the entry is released whether or not it was
  // inserted.
  bool added = path != nullptr && entry != nullptr && PyList_Insert(path, 0, entry) == 0;
  Py_XDECREF(entry);
  if (!added) print_failure();
  return added;
}

void prepare_for_forks() {
  // A failed import is ignored: preloading only saves time, and an op can still import the module
  // itself.
  for (const char* name : {"datetime", "logging", "traceback"}) {
    PyObject* module = PyImport_ImportModule(name);
    if (module == nullptr) PyErr_Clear();
    Py_XDECREF(module);
  }
  PyObject* gc = PyImport_ImportModule("gc");
  PyObject* done = gc != nullptr ? PyObject_CallMethod(gc, "freeze", nullptr) : nullptr;
  if (done == nullptr) PyErr_Clear();
  Py_XDECREF(done);
  Py_XDECREF(gc);
}

bool replace_environment(const std::vector<std::string>& entries) {
  // Changes made through os.environ also reach the C environment, which is how the later getenv in
  // run_op_job sees the job's OPS_INSTALL_PATH.
  PyObject* os = PyImport_ImportModule("os");
  PyObject* environ = os != nullptr ? PyObject_GetAttrString(os, "environ") : nullptr;
  PyObject* cleared = environ != nullptr ? PyObject_CallMethod(environ, "clear", nullptr) : nullptr;
  bool ok = cleared != nullptr;
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    size_t eq = entries[i].find('=');
    // Only the first "=" separates, so "A=b=c" sets A to "b=c"; entries without a name or without
    // "=" are skipped.
    if (eq == std::string::npos || eq == 0) continue;
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(entries[i].data(), static_cast<Py_ssize_t>(eq));
    PyObject* value = PyUnicode_DecodeFSDefault(entries[i].c_str() + eq + 1);
    ok = name != nullptr && value != nullptr && PyObject_SetItem(environ, name, value) == 0;
    Py_XDECREF(name);
    Py_XDECREF(value);
  }
  Py_XDECREF(cleared);
  Py_XDECREF(environ);
  Py_XDECREF(os);
  if (!ok) print_failure();
  return ok;
}

int run_protocol(const std::string& op_spec_text, const std::string& install_path,
                 bool package_checked) {
  PyObject* folder = install_path.empty() ? Py_NewRef(Py_None)
                                          : PyUnicode_DecodeFSDefault(install_path.c_str());
  // "y#" passes the spec as bytes with an explicit length, so embedded NULs survive. The length
  // must be a Py_ssize_t, as PY_SSIZE_T_CLEAN declares.
  PyObject* result = folder == nullptr
                         ? nullptr
                         : PyObject_CallMethod(protocol, "run", "y#OO", op_spec_text.data(),
                                               static_cast<Py_ssize_t>(op_spec_text.size()),
                                               folder, package_checked ? Py_True : Py_False);
  Py_XDECREF(folder);
  if (result == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) return system_exit_status();
    print_failure();
    return 1;
  }
  int status = PyLong_Check(result) ? static_cast<int>(PyLong_AsLong(result)) : 1;
  Py_DECREF(result);
  return status;
}

int finish_forked_child(int status) {
  // Calls module.name() when the module has been imported.
  auto call = [](const char* module_name, const char* function) {
    PyObject* module = PyImport_ImportModule(module_name);
    PyObject* done = module != nullptr ? PyObject_CallMethod(module, function, nullptr) : nullptr;
    if (done == nullptr) PyErr_Print();
    Py_XDECREF(done);
    Py_XDECREF(module);
  };
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  // Looked up instead of imported, because a process that never loaded threading has no such
  // threads to join. Joining precedes the atexit functions, as in normal finalization.
  if (PyDict_GetItemString(modules, "threading") != nullptr) call("threading", "_shutdown");
  call("atexit", "_run_exitfuncs");
  bool flushed = true;
  for (const char* stream : {"stderr", "stdout"}) {
    PyObject* file = PySys_GetObject(stream);  // borrowed
    PyObject* done = file != nullptr && file != Py_None ? PyObject_CallMethod(file, "flush", nullptr)
                                                        : Py_NewRef(Py_None);
    if (done == nullptr) {
      PyErr_Clear();
      flushed = false;
    }
    Py_XDECREF(done);
  }
  // C stdio has a buffer separate from Python's streams, and the _exit that follows would discard
  // it.
  std::fflush(stdout);
  return flushed ? status : 120;
}

int finish_interpreter(int status) {
  // The reference has to go while the interpreter still exists; Py_CLEAR also accepts the null
  // left by a failed load.
  Py_CLEAR(protocol);
  return Py_FinalizeEx() < 0 ? 120 : status;
}

}  // namespace velto_ops_runner
