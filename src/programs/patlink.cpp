/*
 * Exits 0 when ShowVersionIfAsked reports true; otherwise returns Main's result for kPatlink.
 */
#include "run/run.h"
#include "run/version.h"

int main(int argc, char** argv) {
  if (patlink::ShowVersionIfAsked(patlink::kPatlink.name, argc, argv)) return 0;
  return patlink::Main(patlink::kPatlink, argc, argv);
}
