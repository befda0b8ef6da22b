#include "kzrapi/model/Model.h"

void register_model_allocators() {}
