/*
 * Exits 0 when ShowVersionIfAsked reports true; otherwise returns Main's result for kPatlinkLocal.
 */
#include "run/run.h"
#include "run/version.h"

int main(int argc, char** argv) {
  if (patlink::ShowVersionIfAsked(patlink::kPatlinkLocal.name, argc, argv)) return 0;
  return patlink::Main(patlink::kPatlinkLocal, argc, argv);
}
