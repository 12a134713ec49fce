/* xopen_shim.c: for a TM that loads a switch through a function it names. */
#include "zorxa/zorxa.h"

struct xa_switch_t *zorxa_tux_switch(void) {
  return &zorlex_TUX_xa_switch;
}
