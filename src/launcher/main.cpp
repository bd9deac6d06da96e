// The program `zelvar`: runs the application entry and ends with its exit code.
#include "app/app.h"

int main(int argc, char** argv)
{
    return app::main(argc, argv);
}
