// Stands in for the web interface until its build output exists.
document.getElementById("root").textContent = "Jorv Studio";
