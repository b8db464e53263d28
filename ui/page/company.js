// The company line under the toolbar.

function setCompanyInfo(info) {
  let text = info.long_name;
  if (info.industry || info.category) {
    text += ` | ${info.industry} / ${info.category}`;
  }
  companyInfo.textContent = text;
}
