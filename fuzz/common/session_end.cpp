// Fuzz targets run no session: the end of one has no logout steps.
#include "core/session.h"

void session_cleanup(int) {}
