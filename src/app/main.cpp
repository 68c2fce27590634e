#include "app/lib.hpp"

int main(int argc, char** argv) { return mirun::app::run(argc, argv); }
