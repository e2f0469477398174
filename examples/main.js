console.log("Quenlet example starting");
