#include "dxs_search_fixture.h"
