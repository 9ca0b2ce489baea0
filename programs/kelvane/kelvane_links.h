// The flight program's bindings between its modules: which estimation,
// control, input and motor functions the acquisition loop, the emergencies,
// the flight states and the bring-up call. Installed before any thread runs.
#pragma once

void kelvane_install_links();
