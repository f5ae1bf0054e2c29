// The label of this process's runs on the live feed: the name of the program that
// imported the module.
#pragma once

namespace trov_py {

/// Called by the module's init: gives the event feed the main program's name
/// ("pipeline" for `python pipeline.py` and `python -m pipeline`), or nothing
/// when there is none (`python -c`, an interactive session). Needs the GIL.
void set_run_label_from_main();

}  // namespace trov_py
