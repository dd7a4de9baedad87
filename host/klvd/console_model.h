// The model console (klv/console_model.h). `test_control`: the test requests
// are served.
#pragma once

void console_model_register_nodes(bool test_control);
