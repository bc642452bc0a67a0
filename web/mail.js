'use strict';
// The mail page is registered here once the mail subsystem reaches the console.
