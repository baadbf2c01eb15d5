// loadwarden: controls the electrical load of a site. It takes no arguments;
// see the README for its environment variables.
#include "app/app.h"
#include "core/allocator.h"

int main() {
  loadwarden::KeepCycleMemory();
  return loadwarden::app::App().Run();
}
