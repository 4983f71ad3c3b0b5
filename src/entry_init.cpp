// Registers the .Call entry points with R when the library is loaded, so that
// R checks the number of arguments of every call. Lookup by name stays on:
// .Call("Estfun", ...) and the other entries keep working from user code
// without the package's namespace. A new entry is declared in entries.h and
// gets a row in the table below.
#include "entry_decls.h"

#include <R_ext/Rdynload.h>

namespace {

#define KESOL_ENTRY(name, n) {#name, reinterpret_cast<DL_FUNC>(&name), n}

const R_CallMethodDef call_entries[] = {
    KESOL_ENTRY(BBSim, 8),
    KESOL_ENTRY(DiffSim, 8),
    KESOL_ENTRY(Estfun, 20),
    KESOL_ENTRY(kesol_bridge, 7),
    KESOL_ENTRY(kesol_simulate, 8),
    KESOL_ENTRY(kesol_simulate_times, 7),
    KESOL_ENTRY(kesol_simulate_drift, 7),
    KESOL_ENTRY(kesol_simulate_drift_times, 6),
    KESOL_ENTRY(kesol_estimate, 1),
    KESOL_ENTRY(kesol_sample, 1),
    KESOL_ENTRY(kesol_progress_cleanup, 0),
    {nullptr, nullptr, 0}};

#undef KESOL_ENTRY

}  // namespace

extern "C" void R_init_KESOL(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
  R_useDynamicSymbols(dll, TRUE);
}
