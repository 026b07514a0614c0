/*
 * Maps run_program's result to the process exit code.
 */
#include "app/program.hpp"

int main() {
    return kavlion::app::exit_code_of(kavlion::app::run_program());
}
