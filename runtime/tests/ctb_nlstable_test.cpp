#include "ctb_fixture.h"
