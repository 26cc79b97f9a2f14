#include "core/startup.h"

int main(void)
{
    return car_main();
}
